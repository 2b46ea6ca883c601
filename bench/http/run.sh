#!/usr/bin/env bash
# Side-by-side run of a Tarnwick server and nginx on loopback with wrk: keep-alive rows over HTTP and
# HTTPS, new TLS connections per second, the rate with 1,000 stalled clients open against the rate
# without them, and an idle-connection test.
#
#   bench/http/run.sh BUILD_DIR [MODE]
#
# BUILD_DIR is an optimised build (-DCMAKE_BUILD_TYPE=Release -DTW_TESTS=OFF -DTW_BENCH=ON).
# MODE "layer" (the default) runs bench/http's tw_http_bench. Another mode sets, in mode_<name>():
#   TW_START   command line that starts the server on 127.0.0.1:$TW_PORT (run in the background)
#   CASES      lines "label|path on Tarnwick|path on nginx|extra wrk header or empty"
# and optionally, for the TLS and stalled-client rows:
#   TW_TLS_START  command line that starts the server over TLS on 127.0.0.1:$TW_TLS_PORT with
#                 $tmp/cert.pem and $tmp/key.pem (nginx serves the same pair on $NGINX_TLS_PORT)
#   TLS_CASES     lines as CASES, run over HTTPS with keep-alive; the first path also gives the
#                 new-connections row (each request on a fresh TLS connection), labelled
#                 TLS_NEW_LABEL (begin it with "404" when that path answers 404)
#   STALL_PATH    path for the rate with 1,000 stalled clients open (each sent a request header with
#                 "Content-Length: 10" and never the body), measured against a fresh run without them;
#                 its rows are labelled STALL_LABEL (default "json"; "404" when the path answers 404)
# nginx serves /json (40-byte JSON), /file (64 KiB), /404 and /v1/nosuch (404 JSON bodies).
# Environment: DURATION (default 10s), THREADS (network threads = nginx workers, default 4),
# SERVER_CPUS (default 0-3) and WRK_CPUS (default 4-7): both servers are pinned to the same cores,
# so Tarnwick's handler threads share the budget of its network threads instead of adding cores.
# ROWS (a regular expression, default all) runs only the rows whose label matches it; "stall" and
# "idle" name the stalled-client and idle-connection parts.
# Each row also gives both servers' CPU time per request and nginx's over Tarnwick's ("cpu", above 1
# when Tarnwick spends less): on a machine shared with other work it varies less than the rate.
# A run in which either server gives unexpected non-2xx replies is marked "BAD" instead of a ratio.
set -euo pipefail

build_dir=$(cd "${1:?usage: run.sh BUILD_DIR [MODE]}" && pwd)
mode=${2:-layer}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
duration=${DURATION:-10s}
threads=${THREADS:-4}
server_cpus=${SERVER_CPUS:-0-3}
wrk_cpus=${WRK_CPUS:-4-7}
TW_PORT=${TW_PORT:-18480}
NGINX_PORT=${NGINX_PORT:-18481}
TW_TLS_PORT=${TW_TLS_PORT:-$((TW_PORT + 4))}
NGINX_TLS_PORT=${NGINX_TLS_PORT:-$((NGINX_PORT + 4))}
STALLED=${STALLED:-1000}
bench_tmp http
raise_fd_limit

# nginx's workers run as an unprivileged user: they must be able to read the file (mktemp gives 0700).
chmod 755 "$tmp"
head -c 65536 /dev/urandom > "$tmp/file.bin"
chmod 644 "$tmp/file.bin"
touch -d '2024-01-02 03:04:05 UTC' "$tmp/file.bin"
file_date=$(TZ=GMT date -r "$tmp/file.bin" '+%a, %d %b %Y %H:%M:%S GMT')
# One certificate and key for both servers.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 2 \
  -subj /CN=127.0.0.1 > /dev/null 2>&1
chmod 644 "$tmp/key.pem" "$tmp/cert.pem"
TW_TLS_START="" TLS_CASES="" STALL_PATH="" TLS_NEW_LABEL="tls new conns" STALL_LABEL=json

mode_layer() {
  TW_START="$build_dir/bench/http/tw_http_bench $TW_PORT $tmp/file.bin $threads"
  CASES="json|/json|/json|
file 64 KiB|/file|/file|
file 304|/file|/file|If-Modified-Since: $file_date"
  TW_TLS_START="$build_dir/bench/http/tw_http_bench $TW_TLS_PORT $tmp/file.bin $threads $tmp/cert.pem $tmp/key.pem"
  TLS_CASES="https json|/json|/json|
https 64 KiB|/file|/file|"
  STALL_PATH=/json
}

if ! declare -F "mode_$mode" >/dev/null; then echo "unknown mode $mode" >&2; exit 2; fi
"mode_$mode"

sed -e "s|@TMP@|$tmp|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@TLSPORT@|$NGINX_TLS_PORT|g" -e "s|@WORKERS@|$threads|g" \
  "$here/nginx.conf" > "$tmp/nginx.conf"
start_nginx "$server_cpus" "$tmp/nginx.conf"

# shellcheck disable=SC2086
taskset -c "$server_cpus" $TW_START > "$tmp/tw.log" 2>&1 &
tw_pid=$!
if [[ -n "$TW_TLS_START" ]]; then
  # shellcheck disable=SC2086
  taskset -c "$server_cpus" $TW_TLS_START > "$tmp/tw-tls.log" 2>&1 &
  tw_tls_pid=$!
fi

wait_port "$TW_PORT"
wait_port "$NGINX_PORT"
if [[ -n "$TW_TLS_START" ]]; then
  wait_port "$TW_TLS_PORT" https
  wait_port "$NGINX_TLS_PORT" https
  for side in "tarnwick $TW_TLS_PORT" "nginx $NGINX_TLS_PORT"; do
    set -- $side
    echo "$1 TLS: $(openssl s_client -connect "127.0.0.1:$2" -brief < /dev/null 2>&1 |
      awk -F': ' '/Protocol version|Ciphersuite|Server Temp Key|Signature type/ {printf "%s ", $2}')"
  done
fi

# CPU time (clock ticks) the server on port $1 has used so far: Tarnwick's process, or the sum
# of nginx's workers.
clock_tick=$(getconf CLK_TCK)
server_ticks() {  # port
  local pids pid total=0
  case "$1" in
    "$TW_PORT") pids=$tw_pid ;;
    "$TW_TLS_PORT") pids=$tw_tls_pid ;;
    *) pids=$(pgrep -P "$(cat "$tmp/nginx.pid")" | xargs) ;;
  esac
  for pid in $pids; do  # utime and stime follow the command name, which ends with ")"
    total=$((total + $(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{print $12 + $13}' || true) + 0))
  done
  echo "$total"
}

# wrk prints "Requests/sec: N" and, with --latency, "99% T"; p99 is turned into milliseconds.
# wrk counts 4xx and 5xx as "Non-2xx or 3xx responses"; a case whose expected status is 404 is
# labelled so ("404 ...") and is not checked. The last field is the server's CPU time per request
# in microseconds: less disturbed by other load on the machine than the rate.
run_wrk() {  # port path conns header label [scheme]
  local args=(-t4 -c"$3" -d"$duration" --latency)
  [[ -n "$4" ]] && args+=(-H "$4")
  local ticks_before ticks_after
  ticks_before=$(server_ticks "$1")
  taskset -c "$wrk_cpus" wrk "${args[@]}" "${6:-http}://127.0.0.1:$1$2" > "$tmp/wrk.out" 2>&1 || true
  ticks_after=$(server_ticks "$1")
  local rps p99 bad="" cpu
  rps=$(wrk_rps "$tmp/wrk.out")
  cpu=$(awk -v t=$((ticks_after - ticks_before)) -v hz="$clock_tick" \
    '/requests in/ {if ($1 > 0) printf "%.1f", t * 1e6 / hz / $1}' "$tmp/wrk.out")
  p99=$(wrk_p99_ms "$tmp/wrk.out")
  if grep -q "Socket errors" "$tmp/wrk.out"; then
    echo "note: $(grep "Socket errors" "$tmp/wrk.out" | xargs) from port $1 $2 ($5)" >&2
  fi
  if grep -q "Non-2xx" "$tmp/wrk.out" && [[ "$5" != 404* ]]; then
    echo "error: $(grep "Non-2xx" "$tmp/wrk.out" | xargs) from port $1 $2" >&2
    bad=1
  fi
  echo "${rps:-0} ${p99:-0} ${bad:-0} ${cpu:-0}"
}

rows=${ROWS:-.}
wanted() { [[ "$1" =~ $rows ]]; }

# One row: both servers on the same work; the ratio is Tarnwick's rate over nginx's, the CPU
# ratio nginx's CPU time per request over Tarnwick's (above 1: Tarnwick spends less).
row() {  # label tw_port nginx_port tw_path nginx_path conns header scheme
  wanted "$1" || return 0
  local tw_rps tw_p99 tw_bad tw_cpu ng_rps ng_p99 ng_bad ng_cpu ratio
  read -r tw_rps tw_p99 tw_bad tw_cpu < <(run_wrk "$2" "$4" "$6" "$7" "$1" "$8")
  read -r ng_rps ng_p99 ng_bad ng_cpu < <(run_wrk "$3" "$5" "$6" "$7" "$1" "$8")
  ratio=$(ratio_of "$tw_rps" "$ng_rps")
  [[ "$tw_bad$ng_bad" != 00 ]] && ratio=BAD
  printf '%-18s %6s %14s %10s %14s %10s %8s %8s %8s %6s\n' "$1" "$6" "$tw_rps" "$tw_p99" "$ng_rps" "$ng_p99" \
    "$ratio" "$tw_cpu" "$ng_cpu" "$(ratio_of "$ng_cpu" "$tw_cpu")"
  last_tw_rps=$tw_rps last_ng_rps=$ng_rps
}

printf '%-18s %6s %14s %10s %14s %10s %8s %8s %8s %6s\n' case conns "tarnwick r/s" "p99 ms" "nginx r/s" "p99 ms" ratio \
  "tw us/r" "ng us/r" "cpu"
while IFS='|' read -r label tw_path nginx_path header; do
  [[ -z "$label" ]] && continue
  for conns in 64 256; do
    row "$label" "$TW_PORT" "$NGINX_PORT" "$tw_path" "$nginx_path" "$conns" "$header" http
  done
done <<< "$CASES"

if [[ -n "$TW_TLS_START" ]]; then
  while IFS='|' read -r label tw_path nginx_path header; do
    [[ -z "$label" ]] && continue
    row "$label" "$TW_TLS_PORT" "$NGINX_TLS_PORT" "$tw_path" "$nginx_path" 64 "$header" https
  done <<< "$TLS_CASES"
  # wrk opens a fresh connection after each "Connection: close" reply, with a full handshake (it
  # resumes no sessions), so requests per second are new TLS connections per second.
  IFS='|' read -r _ tw_path nginx_path _ <<< "$(head -1 <<< "$TLS_CASES")"
  row "$TLS_NEW_LABEL" "$TW_TLS_PORT" "$NGINX_TLS_PORT" "$tw_path" "$nginx_path" 64 "Connection: close" https
fi

# Opens $STALLED connections to port $1, sends each a request header promising a body, never sends
# it, and holds them until killed; writes "ready N" to $2 once all are open.
start_stalled() {  # port ready_file
  python3 - "$1" "$STALL_PATH" "$STALLED" "$2" <<'PY' &
import signal, socket, sys
port, path, n, ready = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
req = f"GET {path} HTTP/1.1\r\nHost: bench\r\nContent-Length: 10\r\n\r\n".encode()
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(req)
    socks.append(s)
with open(ready, "w") as f:
    f.write(f"ready {len(socks)}\n")
signal.pause()
PY
  stall_pid=$!
  for _ in $(seq 300); do [[ -s "$2" ]] && return 0; sleep 0.1; done
  echo "stalled clients did not open" >&2
}
stop_stalled() {
  kill "$stall_pid" 2>/dev/null || true
  wait "$stall_pid" 2>/dev/null || true
  stall_pid=""
}

if [[ -n "$STALL_PATH" ]] && wanted stall; then
  row "$STALL_LABEL no stall" "$TW_PORT" "$NGINX_PORT" "$STALL_PATH" "$STALL_PATH" 64 "" http
  free_tw=$last_tw_rps free_ng=$last_ng_rps
  start_stalled "$TW_PORT" "$tmp/stall-tw"
  read -r st_tw st_tw_p99 _ < <(run_wrk "$TW_PORT" "$STALL_PATH" 64 "" "$STALL_LABEL stalled")
  stop_stalled
  start_stalled "$NGINX_PORT" "$tmp/stall-ng"
  read -r st_ng st_ng_p99 _ < <(run_wrk "$NGINX_PORT" "$STALL_PATH" 64 "" "$STALL_LABEL stalled")
  stop_stalled
  printf '%-18s %6s %14s %10s %14s %10s %8s\n' "$STALL_LABEL $STALLED stall" 64 "$st_tw" "$st_tw_p99" "$st_ng" "$st_ng_p99" \
    "$(ratio_of "$st_tw" "$st_ng")"
  echo "rate with $STALLED stalled clients over the rate without them: tarnwick $(ratio_of "$st_tw" "$free_tw"), nginx $(ratio_of "$st_ng" "$free_ng")"
fi

# Idle keep-alive connections: open them (one request each), then time a fresh request.
wanted idle || exit 0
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
