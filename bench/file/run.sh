#!/usr/bin/env bash
# Files on the real tarnwick binary against nginx, both pinned to the same cores, wrk with 4 threads
# at 64 connections:
#   GET of a public 64 KiB and 1 KiB file through /v1/file/    vs  nginx serving the same files
#   the same GET with a matching If-None-Match (304)           vs  nginx's 304 for its own ETag
#   the properties of a folder of 10,000 files (its listing)   vs  nginx's autoindex_format json
#   a repeated GET of a 100 KiB Markdown page                  vs  nginx serving the rendered HTML
# and one 1 GiB upload (curl, multipart) against dd writing 1 GiB to the same disk with a final
# fsync, with the server's peak resident memory growth beside MaxFileMemory + 32 MiB.
#
#   bench/file/run.sh BUILD_DIR
#
# BUILD_DIR is an optimised build (-DCMAKE_BUILD_TYPE=Release -DTW_TESTS=OFF -DTW_BENCH=ON).
# Environment: DURATION (default 10s), THREADS (nginx workers, default 4), SERVER_CPUS (default 0-3),
# WRK_CPUS (default 4-7), UPLOAD_MIB (default 1024), TMPDIR (where the data directory goes: the disk
# measured), ROWS (which rows to run, by key: any of "64k 1k 304 listing md upload"; default all).
# A run in which either server gives unexpected replies is marked "BAD" instead of a ratio.
set -euo pipefail

build_dir=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
duration=${DURATION:-10s}
threads=${THREADS:-4}
server_cpus=${SERVER_CPUS:-0-3}
wrk_cpus=${WRK_CPUS:-4-7}
upload_mib=${UPLOAD_MIB:-1024}
rows=" ${ROWS:-64k 1k 304 listing md upload} "
TW_PORT=${TW_PORT:-18794}
NGINX_PORT=${NGINX_PORT:-18795}
bench_tmp file "${TMPDIR:-/tmp}"
raise_fd_limit

password="bench password 1"
write_settings "$tmp" "$TW_PORT"
"$build_dir/bench/file/seed_file" "$tmp/data" "$password"
chmod -R a+rX "$tmp"

start_tarnwick "$server_cpus" "$tmp" "$build_dir"
wait_port "$TW_PORT"
tw="http://127.0.0.1:$TW_PORT"
curl -sf -o "$tmp/page.html" "$tw/v1/file/pub/page.md" || { echo "tarnwick does not serve the page" >&2; exit 1; }
chmod 644 "$tmp/page.html"
sed -e "s|@TMP@|$tmp|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@WORKERS@|$threads|g" "$here/nginx.conf" > "$tmp/nginx.conf"
start_nginx "$server_cpus" "$tmp/nginx.conf"
wait_port "$NGINX_PORT"
ng="http://127.0.0.1:$NGINX_PORT"

etag_of() { curl -s -D - -o /dev/null "$1" | awk 'tolower($1) == "etag:" {sub(/\r$/, "", $2); print $2}'; }

run_wrk() {  # url expected-code [header]
  local args=(-t4 -c64 -d"$duration")
  [[ -n "${3:-}" ]] && args+=(-H "$3")
  taskset -c "$wrk_cpus" wrk "${args[@]}" "$1" > "$tmp/wrk.out" 2>&1 || true
  local rps bad=0 code
  rps=$(wrk_rps "$tmp/wrk.out")
  code=$(curl -s -o /dev/null -w '%{http_code}' ${3:+-H "$3"} "$1")
  if [[ "$code" != "$2" ]]; then
    echo "error: $1 answers $code, not $2" >&2
    bad=1
  elif [[ "$2" == 200 ]] && grep -q "Non-2xx" "$tmp/wrk.out"; then
    echo "error: $(grep "Non-2xx" "$tmp/wrk.out" | xargs) from $1" >&2
    bad=1
  fi
  echo "${rps:-0} $bad"
}

printf '%-28s %14s %14s %8s %8s\n' case "tarnwick r/s" "nginx r/s" ratio goal
row() {  # key label goal tw-url ng-url code tw-header ng-header
  [[ "$rows" == *" $1 "* ]] || return 0
  shift
  read -r tw_rps tw_bad < <(run_wrk "$3" "$5" "${6:-}")
  read -r ng_rps ng_bad < <(run_wrk "$4" "$5" "${7:-}")
  ratio=$(ratio_of "$tw_rps" "$ng_rps")
  [[ "$tw_bad$ng_bad" != 00 ]] && ratio=BAD
  printf '%-28s %14s %14s %8s %8s\n' "$1" "$tw_rps" "$ng_rps" "$ratio" "$2"
}
row 64k "GET 64 KiB file" 0.7 "$tw/v1/file/pub/a64k.bin" "$ng/pub/a64k.bin" 200
row 1k "GET 1 KiB file" 0.6 "$tw/v1/file/pub/a1k.bin" "$ng/pub/a1k.bin" 200
row 304 "304 (If-None-Match)" 0.6 "$tw/v1/file/pub/a1k.bin" "$ng/pub/a1k.bin" 304 \
  "If-None-Match: $(etag_of "$tw/v1/file/pub/a1k.bin")" "If-None-Match: $(etag_of "$ng/pub/a1k.bin")"
row listing "listing of 10,000 files" 0.5 "$tw/v1/properties/file/list/" "$ng/list/" 200
row md "100 KiB Markdown page" 0.5 "$tw/v1/file/pub/page.md" "$ng/page.html" 200

[[ "$rows" == *" upload "* ]] || exit 0
# One large upload against dd on the same disk; the server's peak resident memory beside its bound.
head -c "$((upload_mib << 20))" /dev/urandom > "$tmp/upload.bin"
max_memory=$(curl -s -u "bench:$password" "$tw/v1/settings/MaxFileMemory" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["value"])' 2>/dev/null || echo 10485760)
rss_before=$(rss_kib "$tw_pid")
start=$(date +%s.%N)
curl -s -o "$tmp/upload.out" -w '%{http_code}' -u "bench:$password" -F "file=@$tmp/upload.bin;filename=big.bin" \
  "$tw/v1/file/up/" > "$tmp/upload.code" &
curl_pid=$!
# The peak since start-up would include the earlier rows: the upload's own peak is sampled.
peak=$rss_before
while kill -0 "$curl_pid" 2>/dev/null; do
  rss=$(rss_kib "$tw_pid")
  ((rss > peak)) && peak=$rss
  sleep 0.05
done
wait "$curl_pid" || true
tw_secs=$(seconds_since "$start")
code=$(cat "$tmp/upload.code")
cmp -s "$tmp/upload.bin" "$tmp/data/file/up/big.bin" || code="$code (content differs)"
start=$(date +%s.%N)
dd if="$tmp/upload.bin" of="$tmp/dd.bin" bs=1M conv=fsync status=none
dd_secs=$(seconds_since "$start")
ratio=$(awk -v t="$tw_secs" -v d="$dd_secs" 'BEGIN { printf "%.2f", d / t }')
[[ "$code" == 201 ]] || ratio="BAD ($code)"
printf '%-28s %14s %14s %8s %8s\n' "upload ${upload_mib} MiB (MiB/s)" \
  "$(awk -v t="$tw_secs" -v m="$upload_mib" 'BEGIN { printf "%.0f", m / t }')" \
  "$(awk -v t="$dd_secs" -v m="$upload_mib" 'BEGIN { printf "%.0f", m / t }') (dd)" "$ratio" 0.5
echo "server resident memory: ${rss_before} KiB before the upload, peak ${peak} KiB during it; growth" \
  "$(( (peak - rss_before) / 1024 )) MiB against a bound of $(( max_memory / 1048576 + 32 )) MiB"
