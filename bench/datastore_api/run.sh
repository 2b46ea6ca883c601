#!/usr/bin/env bash
# The datastore API and backups on the real tarnwick binary, beside peers doing the same work:
#   GET of one key (token in basic credentials)          vs  nginx's 40-byte JSON reply
#   GET of a query of 100 pairs                          vs  nginx serving a file of the same reply body
#   durable single-pair PUTs, 64 connections             vs  1 connection, and SQLite WAL durable commits
#   download of a ~100 MiB datastore                     vs  cat of the file, nginx sending it, and a
#                                                            bare sender of as many bytes from memory
#   backup of the core datastores after 1,000,000 log entries  vs  zip of the same files
#
#   bench/datastore_api/run.sh BUILD_DIR
#
# BUILD_DIR is an optimised build (-DCMAKE_BUILD_TYPE=Release -DTW_TESTS=OFF -DTW_BENCH=ON).
# Environment: DURATION (default 10s; each run of wrk), ROUNDS (default 3: the GET and query rows
# run each side this many times in turn and give the medians), DOWNLOAD_ROUNDS (default 9: the
# download row runs each side this many times in turn and gives the best), BIG_MIB (default 100), LOG_ENTRIES
# (default 1000000), THREADS (nginx workers, default 4), SERVER_CPUS (default 0-3), WRK_CPUS (default 4-7), ROWS (the rows to run,
# by key: any of "get query put download backup"; default all; for quick PUT loops, e.g.
# ROWS=put BIG_MIB=8 LOG_ENTRIES=1000), FSYNCS (when set, `perf record` counts the server's fdatasync
# calls during the 64-connection PUT row and prints flushes per PUT and PUTs per commit).
set -euo pipefail

build_dir=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
duration=${DURATION:-10s}
rounds=${ROUNDS:-3}
big_mib=${BIG_MIB:-100}
log_entries=${LOG_ENTRIES:-1000000}
threads=${THREADS:-4}
rows=" ${ROWS:-get query put download backup} "
want() { [[ "$rows" == *" $1 "* ]]; }
server_cpus=${SERVER_CPUS:-0-3}
wrk_cpus=${WRK_CPUS:-4-7}
TW_PORT=${TW_PORT:-18894}
NGINX_PORT=${NGINX_PORT:-18895}
source "$here/../lib.sh"
bench_tmp dsapi
raise_fd_limit

password="bench password 1"
write_settings "$tmp" "$TW_PORT"
eval "$("$build_dir/bench/datastore_api/seed_datastore" "$tmp/data" "$password" 4 "$big_mib" "$log_entries")"
chmod 755 "$tmp"
# The seed's writes reach the disk now, not during the durable-PUT rows, whose flushes would wait
# behind them (the 1-connection row, run first, most).
sync

basic() { printf 'Authorization: Basic %s' "$(printf '%s' "$1" | base64 -w0)"; }
token_header=$(basic "bench:$TOKEN")
password_header=$(basic "bench:$password")
one_url="/v1/datastore/one.ds?%7B%22key%22%3A%22k%22%7D"
query_url="/v1/datastore/query.ds?%7B%22iter%22%3A%7B%7D%7D"
base="http://127.0.0.1:$TW_PORT"

start_tarnwick "$server_cpus" "$tmp" "$build_dir"
wait_port "$TW_PORT"
curl -s -H "$token_header" "$base$query_url" > "$tmp/query.json"
grep -q '"key":"key099"' "$tmp/query.json" || { echo "the query answers: $(head -c 200 "$tmp/query.json")" >&2; exit 1; }
chmod 644 "$tmp/query.json"
sed -e "s|@TMP@|$tmp|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@WORKERS@|$threads|g" "$here/nginx.conf" > "$tmp/nginx.conf"
start_nginx "$server_cpus" "$tmp/nginx.conf"
wait_port "$NGINX_PORT"

run_wrk() {  # url threads conns [extra wrk args...]
  local url=$1 t=$2 c=$3
  shift 3
  taskset -c "$wrk_cpus" wrk -t"$t" -c"$c" -d"$duration" "$@" "$url" > "$tmp/wrk.out" 2>&1 || true
  if grep -q "Non-2xx" "$tmp/wrk.out"; then
    echo "error: $(grep "Non-2xx" "$tmp/wrk.out" | xargs) from $url" >&2
    echo BAD
    return
  fi
  awk '/Requests\/sec:/ {print $2}' "$tmp/wrk.out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "BAD" && b != "BAD" && b > 0) printf "%.2f", a / b; else print "BAD" }'; }
row() { printf '%-44s %14s %14s %8s  (goal %s)\n' "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4"; }
# The median of rates, or BAD when any is.
median() {
  if printf '%s\n' "$@" | grep -q BAD; then echo BAD; return; fi
  printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}
# A row of two rates measured in turn, ROUNDS times each (the medians): a change in the machine's
# other load then falls on both sides alike.
paired_row() {  # label goal tarnwick_url peer_url [wrk args for tarnwick...]
  local label=$1 goal=$2 tw_url=$3 peer_url=$4 i
  shift 4
  local tw=() peer=()
  for ((i = 0; i < rounds; i++)); do
    tw+=("$(run_wrk "$tw_url" 4 64 "$@")")
    peer+=("$(run_wrk "$peer_url" 4 64)")
  done
  row "$label" "$(median "${tw[@]}")" "$(median "${peer[@]}")" "$goal"
}

printf '%-44s %14s %14s %8s\n' case tarnwick peer ratio
want get && paired_row "GET one key, 64 conns (r/s; nginx JSON)" ">= 0.6" \
  "$base$one_url" "http://127.0.0.1:$NGINX_PORT/json" -H "$token_header"
want query && paired_row "query of 100 pairs, 64 conns (nginx file)" ">= 0.5" \
  "$base$query_url" "http://127.0.0.1:$NGINX_PORT/query.json" -H "$token_header"
if want put; then
  put1=$(run_wrk "$base/v1/datastore/one.ds" 1 1 -H "$token_header" -s "$here/put.lua")
  if [[ -n "${FSYNCS:-}" ]]; then
    # Counts the server's flushes during the 64-connection row: recorded for the whole machine and
    # picked by process, since a count attached to the process would miss threads started later.
    perf record -q -a -e syscalls:sys_enter_fdatasync -o "$tmp/fsyncs.data" > /dev/null 2>&1 &
    perf_pid=$!
  fi
  put64=$(run_wrk "$base/v1/datastore/one.ds" 4 64 -H "$token_header" -s "$here/put.lua")
  if [[ -n "${FSYNCS:-}" ]]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
    fsyncs=$(perf script -i "$tmp/fsyncs.data" -F pid 2>/dev/null | awk -v p="$tw_pid" '$1 == p' | wc -l)
    seconds=${duration%s}
    awk -v f="$fsyncs" -v r="$put64" -v s="$seconds" 'BEGIN {
      printf "64-connection PUTs: %.0f flushes/s, %.3f flushes per PUT, %.1f PUTs per commit (2 flushes each)\n",
        f / s, f / (r * s), 2 * r * s / f }'
  fi
  sqlite=$(python3 "$here/sqlite_commits.py" "$tmp/sqlite.db" "${duration%s}")
  row "durable PUTs: 64 conns vs 1 conn (r/s)" "$put64" "$put1" ">= 2"
  row "durable PUTs: 64 conns vs SQLite WAL commits" "$put64" "$sqlite" ">= 1.5"
fi

# Rates of whole-file reads, warm page cache: the three sides run in turn, round after round, and
# each gives its best round, so that a change in the machine's other load falls on all of them alike.
# `best_of VAR command...` runs the command once and keeps in VAR the lesser of its seconds and VAR's.
best_of() {
  local var=$1 start end
  shift
  start=$(date +%s%N)
  "$@" > /dev/null
  end=$(date +%s%N)
  printf -v "$var" '%s' "$(awk -v a="$start" -v b="$end" -v best="${!var}" \
    'BEGIN { s = (b - a) / 1e9; if (best != "" && best < s) s = best; printf "%.4f", s }')"
}
if want download; then
  # The reply is the copy of the datastore's snapshot (its pages in use); cat reads the whole file,
  # grown ahead of them. The ratios compare the times to get the datastore; per byte moved, ours is
  # the first ratio times reply/file. The client is bench/datastore_api/fetch: curl's own copying
  # caps it below what either server sends.
  size=$(stat -c %s "$tmp/data/datastore/big.ds")
  reply=$(curl -s -o /dev/null -w '%{size_download}' -H "$token_header" "$base/v1/datastore/big.ds")
  fetch="$build_dir/bench/datastore_api/fetch"
  # The ceiling: the same number of bytes sent from memory by a bare sender, with nothing else to do.
  bare_port=$((NGINX_PORT + 1))
  taskset -c "$server_cpus" "$build_dir/bench/datastore_api/bare_sender" "$bare_port" "$reply" &
  peer_pid=$!
  wait_port "$bare_port"
  download="" cat_s="" nginx_s="" bare_s=""
  for _ in $(seq 1 "${DOWNLOAD_ROUNDS:-9}"); do
    best_of download taskset -c "$wrk_cpus" "$fetch" "$TW_PORT" /v1/datastore/big.ds "$token_header"
    best_of cat_s taskset -c "$wrk_cpus" cat "$tmp/data/datastore/big.ds"
    best_of nginx_s taskset -c "$wrk_cpus" "$fetch" "$NGINX_PORT" /big.ds
    best_of bare_s taskset -c "$wrk_cpus" "$fetch" "$bare_port" /
  done
  mibs() { awk -v s="$1" -v t="$2" 'BEGIN { printf "%.0f", s / t / 1048576 }'; }
  printf '%-44s %14s %14s %8s  (goal >= 0.5; MiB/s of reply and file)\n' \
    "download of $((reply >> 20)) MiB ($((size >> 20)) MiB file, cat)" "$(mibs "$reply" "$download")" \
    "$(mibs "$size" "$cat_s")" "$(awk -v a="$cat_s" -v b="$download" 'BEGIN { printf "%.2f", a / b }')"
  # The same client against nginx sending the live file (no snapshot): what the client itself allows.
  printf '%-44s %14s %14s %8s  (MiB/s of reply and file)\n' "download (nginx sendfile of the file)" \
    "$(mibs "$reply" "$download")" "$(mibs "$size" "$nginx_s")" \
    "$(awk -v a="$nginx_s" -v b="$download" 'BEGIN { printf "%.2f", a / b }')"
  printf '%-44s %14s %14s %8s  (MiB/s of reply)\n' "download (bare sender of as many bytes)" \
    "$(mibs "$reply" "$download")" "$(mibs "$reply" "$bare_s")" \
    "$(awk -v a="$bare_s" -v b="$download" 'BEGIN { printf "%.2f", a / b }')"
  awk -v r="$reply" -v s="$size" -v bare="$bare_s" -v c="$cat_s" \
    'BEGIN { printf "reply/file: %.2f; the bare sender against cat, by time: %.2f\n", r / s, c / bare }'
fi

# One backup of every core datastore, against zip of the same files (default compression both).
if want backup; then
  start=$(date +%s%N)
  code=$(curl -s -o "$tmp/backup.out" -w '%{http_code}' -X POST -H "$password_header" \
    --data '{"file":"/v1/file/bench"}' "$base/v1/backup/")
  end=$(date +%s%N)
  [[ "$code" == 201 ]] || { echo "backup answers $code: $(cat "$tmp/backup.out")" >&2; exit 1; }
  backup_s=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
  start=$(date +%s%N)
  (cd "$tmp/data/core" && zip -q "$tmp/peer.zip" ./*.ds)
  end=$(date +%s%N)
  zip_s=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
  printf '%-44s %14s %14s %8s  (goal <= 2; seconds, core %s MiB)\n' "backup after $log_entries log entries (zip)" \
    "$backup_s" "$zip_s" "$(awk -v a="$backup_s" -v b="$zip_s" 'BEGIN { printf "%.2f", a / b }')" \
    "$(du -sm "$tmp/data/core" | cut -f1)"
fi
