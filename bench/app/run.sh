#!/usr/bin/env bash
# Applications against their peers, in one run:
#   the start page of an installed application (1 KiB and 64 KiB, public) from tarnwick vs the same
#   file from nginx, wrk with 4 threads at 64 connections, both servers pinned to the same cores;
#   installing an archive of 1,000 files and 20 MiB vs `unzip` of the same archive into the same disk
#   (the median of ROUNDS alternating runs each).
#
#   bench/app/run.sh BUILD_DIR
#
# BUILD_DIR is an optimised build (-DCMAKE_BUILD_TYPE=Release -DTW_TESTS=OFF -DTW_BENCH=ON).
# Environment: DURATION (default 10s), THREADS (nginx workers, default 4), SERVER_CPUS (default 0-3),
# WRK_CPUS (default 4-7), ROUNDS (default 5), TW_PORT (19094), NGINX_PORT (19095).
set -euo pipefail

build_dir=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
duration=${DURATION:-10s}
threads=${THREADS:-4}
server_cpus=${SERVER_CPUS:-0-3}
wrk_cpus=${WRK_CPUS:-4-7}
rounds=${ROUNDS:-5}
TW_PORT=${TW_PORT:-19094}
NGINX_PORT=${NGINX_PORT:-19095}
bench="$build_dir/bench/app/app_bench"
bench_tmp app

# ---- serving ----
"$bench" seed "$tmp/data"
write_settings "$tmp" "$TW_PORT"
chmod -R a+rX "$tmp"
sed -e "s|@TMP@|$tmp|g" -e "s|@DATA@|$tmp/data|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@WORKERS@|$threads|g" \
  "$here/nginx.conf" > "$tmp/nginx.conf"
start_nginx "$server_cpus" "$tmp/nginx.conf"
start_tarnwick "$server_cpus" "$tmp" "$build_dir"
wait_port "$TW_PORT" http /small/
wait_port "$NGINX_PORT" http /small/
for page in small large; do
  if ! cmp -s <(curl -s "http://127.0.0.1:$TW_PORT/$page/") <(curl -s "http://127.0.0.1:$NGINX_PORT/$page/"); then
    echo "error: the servers give different $page pages" >&2
    curl -s -i "http://127.0.0.1:$NGINX_PORT/$page/" | head -5 >&2
    exit 1
  fi
done

run_wrk() {  # port path
  taskset -c "$wrk_cpus" wrk -t4 -c64 -d"$duration" "http://127.0.0.1:$1$2" > "$tmp/wrk.out" 2>&1 || true
  if grep -q "Non-2xx" "$tmp/wrk.out"; then echo "BAD"; else wrk_rps "$tmp/wrk.out"; fi
}
printf '%-26s %14s %14s %8s\n' case "tarnwick r/s" "nginx r/s" ratio
for page in small:1KiB large:64KiB; do
  path="/${page%%:*}/"
  tw=$(run_wrk "$TW_PORT" "$path")
  ng=$(run_wrk "$NGINX_PORT" "$path")
  printf '%-26s %14s %14s %8s\n' "start page ${page#*:}" "$tw" "$ng" "$(ratio_of "$tw" "$ng")"
done
kill "$tw_pid"; wait "$tw_pid" 2>/dev/null || true; tw_pid=""

# ---- installing ----
"$bench" archive "$tmp/bench.zip" 1000 $((20 * 1024 * 1024))
tw_times=() unzip_times=()
for i in $(seq "$rounds"); do
  sync
  tw_times+=("$("$bench" install "$tmp/install-$i" "$tmp/bench.zip")")
  sync
  start=$(date +%s.%N)
  unzip -q "$tmp/bench.zip" -d "$tmp/unzip-$i"
  unzip_times+=("$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.4f", b - a }')")
  rm -rf "$tmp/install-$i" "$tmp/unzip-$i"
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
tw=$(median "${tw_times[@]}")
uz=$(median "${unzip_times[@]}")
printf '%-26s %14s %14s %8s\n' "install 1,000 files 20 MiB" "${tw}s" "${uz}s (unzip)" "$(ratio_of "$tw" "$uz")"
echo "(install: time ratio, lower is better; serving: throughput ratio, higher is better)"
