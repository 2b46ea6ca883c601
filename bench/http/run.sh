#!/usr/bin/env bash
# Side-by-side run of a Tarnwick server and nginx on loopback with wrk, plus an idle-connection test.
#
#   bench/http/run.sh BUILD_DIR [MODE]
#
# BUILD_DIR is an optimised build (-DCMAKE_BUILD_TYPE=Release -DTW_TESTS=OFF -DTW_BENCH=ON).
# MODE "layer" (the default) runs bench/http's tw_http_bench. Another mode sets, in mode_<name>():
#   TW_START   command line that starts the server on 127.0.0.1:$TW_PORT (run in the background)
#   CASES      lines "label|path on Tarnwick|path on nginx|extra wrk header or empty"
# nginx serves /json (40-byte JSON), /file (64 KiB), /404 and /v1/nosuch (404 JSON bodies).
# Environment: DURATION (default 10s), THREADS (network threads = nginx workers, default 4),
# SERVER_CPUS (default 0-3) and WRK_CPUS (default 4-7): both servers are pinned to the same cores,
# so Tarnwick's handler threads share the budget of its network threads instead of adding cores.
# A run in which either server gives unexpected non-2xx replies is marked "BAD" instead of a ratio.
set -euo pipefail

build_dir=$(cd "${1:?usage: run.sh BUILD_DIR [MODE]}" && pwd)
mode=${2:-layer}
here=$(cd "$(dirname "$0")" && pwd)
duration=${DURATION:-10s}
threads=${THREADS:-4}
server_cpus=${SERVER_CPUS:-0-3}
wrk_cpus=${WRK_CPUS:-4-7}
TW_PORT=${TW_PORT:-18480}
NGINX_PORT=${NGINX_PORT:-18481}
tmp=$(mktemp -d /tmp/tw-bench-http.XXXXXX)
tw_pid=""
nginx_started=""

cleanup() {
  if [[ -n "$tw_pid" ]]; then kill "$tw_pid" 2>/dev/null || true; wait "$tw_pid" 2>/dev/null || true; fi
  if [[ -n "$nginx_started" && -f "$tmp/nginx.pid" ]]; then kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true; fi
  sleep 0.3
  rm -rf "$tmp"
}
trap cleanup EXIT

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# nginx's workers run as an unprivileged user: they must be able to read the file (mktemp gives 0700).
chmod 755 "$tmp"
head -c 65536 /dev/urandom > "$tmp/file.bin"
chmod 644 "$tmp/file.bin"
touch -d '2024-01-02 03:04:05 UTC' "$tmp/file.bin"
file_date=$(TZ=GMT date -r "$tmp/file.bin" '+%a, %d %b %Y %H:%M:%S GMT')

mode_layer() {
  TW_START="$build_dir/bench/http/tw_http_bench $TW_PORT $tmp/file.bin $threads"
  CASES="json|/json|/json|
file 64 KiB|/file|/file|
file 304|/file|/file|If-Modified-Since: $file_date"
}

if ! declare -F "mode_$mode" >/dev/null; then echo "unknown mode $mode" >&2; exit 2; fi
"mode_$mode"

sed -e "s|@TMP@|$tmp|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@WORKERS@|$threads|g" "$here/nginx.conf" > "$tmp/nginx.conf"
taskset -c "$server_cpus" nginx -c "$tmp/nginx.conf" -p "$tmp" -e "$tmp/nginx-error.log" 2>/dev/null ||
  taskset -c "$server_cpus" nginx -c "$tmp/nginx.conf" -p "$tmp"
nginx_started=1

# shellcheck disable=SC2086
taskset -c "$server_cpus" $TW_START > "$tmp/tw.log" 2>&1 &
tw_pid=$!

wait_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "server on port $1 did not start" >&2
  exit 1
}
wait_port "$TW_PORT"
wait_port "$NGINX_PORT"

# wrk prints "Requests/sec: N" and, with --latency, "99% T"; p99 is turned into milliseconds.
# wrk counts 4xx and 5xx as "Non-2xx or 3xx responses"; a case whose expected status is 404 is
# labelled so ("404 ...") and is not checked.
run_wrk() {  # port path conns header label
  local args=(-t4 -c"$3" -d"$duration" --latency)
  [[ -n "$4" ]] && args+=(-H "$4")
  taskset -c "$wrk_cpus" wrk "${args[@]}" "http://127.0.0.1:$1$2" > "$tmp/wrk.out" 2>&1 || true
  local rps p99 bad=""
  rps=$(awk '/Requests\/sec:/ {print $2}' "$tmp/wrk.out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}' "$tmp/wrk.out")
  if grep -q "Non-2xx" "$tmp/wrk.out" && [[ "$5" != 404* ]]; then
    echo "error: $(grep "Non-2xx" "$tmp/wrk.out" | xargs) from port $1 $2" >&2
    bad=1
  fi
  echo "${rps:-0} ${p99:-0} ${bad:-0}"
}

printf '%-14s %6s %14s %10s %14s %10s %8s\n' case conns "tarnwick r/s" "p99 ms" "nginx r/s" "p99 ms" ratio
while IFS='|' read -r label tw_path nginx_path header; do
  [[ -z "$label" ]] && continue
  for conns in 64 256; do
    read -r tw_rps tw_p99 tw_bad < <(run_wrk "$TW_PORT" "$tw_path" "$conns" "$header" "$label")
    read -r ng_rps ng_p99 ng_bad < <(run_wrk "$NGINX_PORT" "$nginx_path" "$conns" "$header" "$label")
    ratio=$(awk -v a="$tw_rps" -v b="$ng_rps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
    [[ "$tw_bad$ng_bad" != 00 ]] && ratio=BAD
    printf '%-14s %6s %14s %10s %14s %10s %8s\n' "$label" "$conns" "$tw_rps" "$tw_p99" "$ng_rps" "$ng_p99" "$ratio"
  done
done <<< "$CASES"

# Idle keep-alive connections: open them (one request each), then time a fresh request.
first_path=$(printf '%s\n' "$CASES" | head -1 | cut -d'|' -f2)
python3 - "$TW_PORT" "$tw_pid" "$first_path" <<'PY'
import socket, sys, time
port, pid, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def rss_kib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0
req = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
def one(s):
    s.sendall(req)
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
before = rss_kib()
socks = []
for i in range(10000):
    s = socket.create_connection(("127.0.0.1", port))
    one(s)
    socks.append(s)
time.sleep(1.0)
after = rss_kib()
start = time.monotonic()
fresh = socket.create_connection(("127.0.0.1", port))
one(fresh)
elapsed = (time.monotonic() - start) * 1000
alive = 0
for s in socks[::100]:
    one(s); alive += 1
print(f"idle connections: 10000 held; fresh request answered in {elapsed:.2f} ms; "
      f"{alive}/100 sampled idle connections still answer")
print(f"server memory: {before} KiB before, {after} KiB with 10000 idle connections; "
      f"{(after - before) * 1024 / 10000 / 1024:.1f} KiB per idle connection")
PY
