#!/usr/bin/env bash
# WebDAV on the real tarnwick binary against nginx with its WebDAV modules (ngx_http_dav_module and
# libnginx-mod-http-dav-ext) on the same folder, both pinned to the same cores, wrk on others:
#   PROPFIND depth 1 of a folder of 10,000 files (the live properties both servers give)
#   GET of a 64 KiB file
#   PUT replacing a 64 KiB file
# Tarnwick's requests carry a token, as a drive client's would; nginx's carry nothing.
#
#   bench/dav/run.sh BUILD_DIR
#
# BUILD_DIR is an optimised build (-DCMAKE_BUILD_TYPE=Release -DTW_TESTS=OFF -DTW_BENCH=ON).
# Environment: DURATION (default 10s), THREADS (nginx workers, default 4), SERVER_CPUS (default 0-3),
# WRK_CPUS (default 4-5), TW_PORT (19300), NGINX_PORT (19301), TMPDIR (where the data directory goes),
# ROWS (the rows to run, default "propfind get put"), PERF_DIR (when set, `perf record -g` of
# tarnwick during each of its rows goes to PERF_DIR/ROW.data; build with
# -DCMAKE_CXX_FLAGS=-fno-omit-frame-pointer for whole stacks).
# A run in which either server gives unexpected replies is marked "BAD" instead of a ratio.
set -euo pipefail

build_dir=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
duration=${DURATION:-10s}
threads=${THREADS:-4}
server_cpus=${SERVER_CPUS:-0-3}
wrk_cpus=${WRK_CPUS:-4-5}
TW_PORT=${TW_PORT:-19300}
NGINX_PORT=${NGINX_PORT:-19301}
bench_tmp dav "${TMPDIR:-/tmp}"
raise_fd_limit

if [[ ! -f /usr/lib/nginx/modules/ngx_http_dav_ext_module.so ]]; then
  echo "bench/dav: libnginx-mod-http-dav-ext is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi

write_settings "$tmp" "$TW_PORT"
token=$("$build_dir/bench/dav/seed_dav" "$tmp/data")
auth="Authorization: Basic $(printf 'bench:%s' "$token" | base64 -w0)"
chmod -R a+rwX "$tmp"

start_tarnwick "$server_cpus" "$tmp" "$build_dir"
sed -e "s|@TMP@|$tmp|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@WORKERS@|$threads|g" "$here/nginx.conf" > "$tmp/nginx.conf"
start_nginx "$server_cpus" "$tmp/nginx.conf"
wait_port "$TW_PORT"
wait_port "$NGINX_PORT"
tw="http://127.0.0.1:$TW_PORT/v1/dav/dav"
ng="http://127.0.0.1:$NGINX_PORT/dav"

propfind_body='<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/><D:getcontentlength/><D:getlastmodified/><D:displayname/></D:prop></D:propfind>'
head -c 65536 /dev/urandom > "$tmp/put.bin"
cat > "$tmp/propfind.lua" <<LUA
wrk.method = "PROPFIND"
wrk.headers["Depth"] = "1"
wrk.headers["Content-Type"] = "application/xml"
wrk.body = '$propfind_body'
LUA
cat > "$tmp/put.lua" <<LUA
local f = io.open("$tmp/put.bin", "rb")
wrk.method = "PUT"
wrk.body = f:read("*a")
f:close()
LUA

# Both servers must answer the same way before they are timed.
check() {  # label expected-code curl-args...
  local label=$1 want=$2
  shift 2
  local code
  code=$(curl -s -o "$tmp/check.out" -w '%{http_code}' "$@")
  if [[ "$code" != "$want" ]]; then
    echo "error: $label answers $code, not $want" >&2
    return 1
  fi
}
listing_ok() {  # url [header]
  check "PROPFIND $1" 207 -X PROPFIND -H "Depth: 1" -H "Content-Type: application/xml" ${2:+-H "$2"} \
    --data-binary "$propfind_body" "$1" || return 1
  local n
  n=$(grep -o '<D:response' "$tmp/check.out" | wc -l)
  if ((n != 10001)); then
    echo "error: PROPFIND $1 lists $n resources, not 10,001" >&2
    return 1
  fi
}
tw_ok=1 ng_ok=1
listing_ok "$tw/list/" "$auth" || tw_ok=0
listing_ok "$ng/list/" || ng_ok=0
check "GET tarnwick" 200 -H "$auth" "$tw/a64k.bin" || tw_ok=0
check "GET nginx" 200 "$ng/a64k.bin" || ng_ok=0
check "PUT tarnwick" 204 -H "$auth" -T "$tmp/put.bin" "$tw/up/put.bin" || tw_ok=0
check "PUT nginx" 204 -T "$tmp/put.bin" "$ng/up/put.bin" || ng_ok=0
cmp -s "$tmp/put.bin" "$tmp/data/file/dav/up/put.bin" || { echo "error: the PUT content differs" >&2; tw_ok=0; }

run_wrk() {  # url connections [script] [header] [perf-name]
  local args=(-t2 "-c$2" -d"$duration" --timeout 10s) perf_pid=""
  [[ -n "${3:-}" ]] && args+=(-s "$3")
  [[ -n "${4:-}" ]] && args+=(-H "$4")
  if [[ -n "${PERF_DIR:-}" && -n "${5:-}" ]]; then
    mkdir -p "$PERF_DIR"
    perf record -g -q -p "$tw_pid" -o "$PERF_DIR/$5.data" > /dev/null 2>&1 &
    perf_pid=$!
  fi
  taskset -c "$wrk_cpus" wrk "${args[@]}" "$1" > "$tmp/wrk.out" 2>&1 || true
  if [[ -n "$perf_pid" ]]; then kill -INT "$perf_pid" 2>/dev/null || true; wait "$perf_pid" 2>/dev/null || true; fi
  # Timeouts only slow a run down; wrong replies and broken connections spoil it.
  if grep -q -E "Non-2xx|Socket errors: connect [1-9]|read [1-9]|write [1-9]" "$tmp/wrk.out"; then
    echo "error: $(grep -E "Non-2xx|Socket errors" "$tmp/wrk.out" | xargs) from $1" >&2
    echo 0
  else
    wrk_rps "$tmp/wrk.out"
  fi
}

printf '%-32s %14s %14s %8s %8s\n' case "tarnwick r/s" "nginx r/s" ratio goal
row() {  # label goal connections path script perf-name
  local tw_rps ng_rps ratio
  tw_rps=$(run_wrk "$tw$4" "$3" "${5:-}" "$auth" "${6:-}")
  ng_rps=$(run_wrk "$ng$4" "$3" "${5:-}")
  ratio=$(awk -v a="$tw_rps" -v b="$ng_rps" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else print "BAD" }')
  [[ "$tw_ok$ng_ok" != 11 ]] && ratio=BAD
  printf '%-32s %14s %14s %8s %8s\n' "$1" "$tw_rps" "$ng_rps" "$ratio" "$2"
}
rows=" ${ROWS:-propfind get put} "
[[ "$rows" == *" propfind "* ]] && row "PROPFIND depth 1, 10,000 files" 1.0 16 /list/ "$tmp/propfind.lua" propfind
[[ "$rows" == *" get "* ]] && row "GET 64 KiB" 0.7 64 /a64k.bin "" get
[[ "$rows" == *" put "* ]] && row "PUT 64 KiB (replacing)" 0.7 64 /up/put.bin "$tmp/put.lua" put
true
