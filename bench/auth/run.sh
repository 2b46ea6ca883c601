#!/usr/bin/env bash
# GET /v1/auth/ on the real tarnwick binary against nginx, both pinned to the same cores, wrk with 4
# threads at 64 connections:
#   session cookie and token in basic credentials   vs  nginx's 40-byte JSON reply
#   password in basic credentials                   vs  nginx's auth_basic with a bcrypt hash of the same cost
# and two latency checks on tarnwick alone (clients.py, one connection, sequential requests):
#   a session-cookie client's p99 while 64 connections send password logons, vs on an idle server
#   password logons from 127.0.0.2 while 127.0.0.1 sends 1,000 failed logons a second, vs without them
#
#   bench/auth/run.sh BUILD_DIR
#
# BUILD_DIR is an optimised build (-DCMAKE_BUILD_TYPE=Release -DTW_TESTS=OFF -DTW_BENCH=ON).
# Environment: DURATION (default 10s), PROBE_SECONDS (default 5), COST (bcrypt work factor of both
# servers, default 10, the server's default), THREADS (nginx workers, default 4; tarnwick's network
# threads are 4), SERVER_CPUS (default 0-3), WRK_CPUS (default 4-7), PROBE_CPUS (the measuring client,
# default 8-9), FLOOD_CPUS (the failed logons, default 10-13).
# A run in which either server gives unexpected non-2xx replies is marked "BAD" instead of a ratio.
set -euo pipefail

build_dir=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
duration=${DURATION:-10s}
probe_seconds=${PROBE_SECONDS:-5}
cost=${COST:-10}
threads=${THREADS:-4}
server_cpus=${SERVER_CPUS:-0-3}
wrk_cpus=${WRK_CPUS:-4-7}
probe_cpus=${PROBE_CPUS:-8-9}
flood_cpus=${FLOOD_CPUS:-10-13}
TW_PORT=${TW_PORT:-18484}
NGINX_PORT=${NGINX_PORT:-18485}
bench_tmp auth
raise_fd_limit

# The data directory: the user "bench", a session and a token; nginx gets the same password's hash.
password="bench password 1"
write_settings "$tmp" "$TW_PORT"
eval "$("$build_dir/bench/auth/seed_auth" "$tmp/data" "$password" "$cost")"
chmod 755 "$tmp"
printf '%s\n' "$HTPASSWD" > "$tmp/htpasswd"
printf '{"status":"success","data":"hello-wrk!"}' > "$tmp/reply.json"
chmod 644 "$tmp/htpasswd" "$tmp/reply.json"

basic() { printf 'Authorization: Basic %s' "$(printf '%s' "$1" | base64 -w0)"; }
session_header="Cookie: tarnwick_session=$SESSION"
token_header=$(basic "bench:$TOKEN")
password_header=$(basic "bench:$password")
wrong_header=$(basic "bench:not the password")

sed -e "s|@TMP@|$tmp|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@WORKERS@|$threads|g" "$here/nginx.conf" > "$tmp/nginx.conf"
start_nginx "$server_cpus" "$tmp/nginx.conf"
start_tarnwick "$server_cpus" "$tmp" "$build_dir"
wait_port "$TW_PORT"
wait_port "$NGINX_PORT"
for h in "$session_header" "$token_header" "$password_header"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "$h" "http://127.0.0.1:$TW_PORT/v1/auth/")
  [[ "$code" == 200 ]] || { echo "tarnwick answers $code to a seeded credential" >&2; exit 1; }
done
code=$(curl -s -o /dev/null -w '%{http_code}' -H "$password_header" "http://127.0.0.1:$NGINX_PORT/basic")
[[ "$code" == 200 ]] || { echo "nginx answers $code to the password" >&2; exit 1; }

run_wrk() {  # port path conns header
  taskset -c "$wrk_cpus" wrk -t4 -c"$3" -d"$duration" --latency -H "$4" "http://127.0.0.1:$1$2" > "$tmp/wrk.out" 2>&1 || true
  local rps p99 bad=0
  rps=$(wrk_rps "$tmp/wrk.out")
  p99=$(wrk_p99_ms "$tmp/wrk.out")
  if grep -q "Non-2xx" "$tmp/wrk.out"; then
    echo "error: $(grep "Non-2xx" "$tmp/wrk.out" | xargs) from port $1 $2" >&2
    bad=1
  fi
  echo "${rps:-0} ${p99:-0} $bad"
}

printf '%-18s %6s %14s %10s %14s %10s %8s\n' case conns "tarnwick r/s" "p99 ms" "nginx r/s" "p99 ms" ratio
while IFS='|' read -r label nginx_path header; do
  read -r tw_rps tw_p99 tw_bad < <(run_wrk "$TW_PORT" /v1/auth/ 64 "$header")
  read -r ng_rps ng_p99 ng_bad < <(run_wrk "$NGINX_PORT" "$nginx_path" 64 "$header")
  ratio=$(ratio_of "$tw_rps" "$ng_rps")
  [[ "$tw_bad$ng_bad" != 00 ]] && ratio=BAD
  printf '%-18s %6s %14s %10s %14s %10s %8s\n' "$label" 64 "$tw_rps" "$tw_p99" "$ng_rps" "$ng_p99" "$ratio"
done <<EOC
session cookie|/json|$session_header
token|/json|$token_header
password (cost $cost)|/basic|$password_header
EOC

probe() {  # source header
  taskset -c "$probe_cpus" python3 "$here/clients.py" probe "$TW_PORT" "$1" "$probe_seconds" "$2"
}

# A session client beside 64 connections of password logons.
read -r idle_p50 idle_p99 idle_n idle_codes < <(probe 127.0.0.1 "$session_header")
taskset -c "$wrk_cpus" wrk -t4 -c64 -d"$((probe_seconds + 3))s" -H "$password_header" \
  "http://127.0.0.1:$TW_PORT/v1/auth/" > "$tmp/load.out" 2>&1 &
load_pid=$!
sleep 1
read -r busy_p50 busy_p99 busy_n busy_codes < <(probe 127.0.0.1 "$session_header")
wait "$load_pid" || true
load_pid=""
sleep 2  # the logons that wrk left queued when it stopped finish before the next calm measurement
echo "session client p99 under 64 connections of password logons: idle ${idle_p99} ms (n=$idle_n)," \
  "loaded ${busy_p99} ms (n=$busy_n, p50 $idle_p50 -> $busy_p50 ms); ratio $(ratio_of "$busy_p99" "$idle_p99")" \
  "(goal at most 3); logons $(wrk_rps "$tmp/load.out")/s"

# Logons of another address beside a flood of failed logons from one address.
read -r calm_p50 calm_p99 calm_n calm_codes < <(probe 127.0.0.2 "$password_header")
taskset -c "$flood_cpus" python3 "$here/clients.py" flood "$TW_PORT" 127.0.0.1 1000 "$((probe_seconds + 2))" \
  "$wrong_header" > "$tmp/flood.out" 2>&1 &
load_pid=$!
sleep 1
read -r storm_p50 storm_p99 storm_n storm_codes < <(probe 127.0.0.2 "$password_header")
wait "$load_pid" || true
load_pid=""
echo "password logons of 127.0.0.2 beside 1,000 failed logons/s of 127.0.0.1 (achieved: $(cut -d' ' -f1 "$tmp/flood.out")/s):" \
  "p50 $calm_p50 -> $storm_p50 ms, p99 $calm_p99 -> $storm_p99 ms (n=$calm_n, $storm_n);" \
  "p99 ratio $(ratio_of "$storm_p99" "$calm_p99") (goal at most 2); other address's codes $storm_codes"
