# shellcheck shell=bash
# The set-up the side-by-side benchmark scripts share; source it after `set -euo pipefail`.
#
# bench_tmp makes "$tmp" and arranges for the exit trap to stop whatever the script started there:
# the processes whose ids it keeps in tw_pid, tw_tls_pid, stall_pid, load_pid and peer_pid (empty
# when none runs), and nginx once nginx_started is set.

tw_pid="" tw_tls_pid="" stall_pid="" load_pid="" peer_pid="" nginx_started=""

bench_cleanup() {
  local pid
  for pid in $load_pid $stall_pid $peer_pid $tw_pid $tw_tls_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n "$nginx_started" && -f "$tmp/nginx.pid" ]]; then kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true; fi
  # nginx's workers leave after their master: give them a moment before their folder goes.
  [[ -n "$nginx_started" ]] && sleep 0.3
  rm -rf "$tmp"
}

bench_tmp() {  # name [parent folder, default /tmp]
  tmp=$(mktemp -d "${2:-/tmp}/tw-bench-$1.XXXXXX")
  trap bench_cleanup EXIT
}

# Thousands of connections need as many descriptors.
raise_fd_limit() {
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
}

# The settings file of a server whose HOME is $1: its data directory $1/data, listening on
# 127.0.0.1:$2; $3 adds members (each followed by ", ").
write_settings() {  # home port [members]
  mkdir -p "$1/config/tarnwick" "$1/data"
  printf '{"address": "127.0.0.1", "dataDir": "%s", "port": "%s", %s"version": "0.2"}' \
    "$1/data" "$2" "${3:-}" > "$1/config/tarnwick/settings.json"
}

# The real server on the cores $1 with the settings of write_settings "$2"; its output goes to $2/tw.log.
start_tarnwick() {  # cpus home build_dir
  taskset -c "$1" env HOME="$2" XDG_CONFIG_HOME="$2/config" "$3/src/server/tarnwick" > "$2/tw.log" 2>&1 &
  tw_pid=$!
}

# nginx on the cores $1 with the configuration $2 (prefix "$tmp"); an nginx that cannot write the
# default error log before reading its configuration is started again without -e.
start_nginx() {  # cpus conf
  taskset -c "$1" nginx -c "$2" -p "$tmp" -e "$tmp/nginx-error.log" 2>/dev/null ||
    taskset -c "$1" nginx -c "$2" -p "$tmp"
  nginx_started=1
}

# Waits up to 10 seconds for a server to answer on 127.0.0.1:$1, and ends the script when none does.
wait_port() {  # port [scheme] [path]
  for _ in $(seq 100); do
    curl -sk -o /dev/null "${2:-http}://127.0.0.1:$1${3:-/}" && return 0
    sleep 0.1
  done
  echo "server on port $1 did not start" >&2
  exit 1
}

ratio_of() {  # a b: a / b to two places, or n/a when b is not positive
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'
}

# From wrk's output in $1: the requests per second, and (with --latency) the 99th percentile in ms.
wrk_rps() { awk '/Requests\/sec:/ {print $2}' "$1"; }
wrk_p99_ms() {
  awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}' "$1"
}

# The resident memory of process $1 in KiB.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

seconds_since() {  # start, as `date +%s.%N` gave it
  awk -v s="$1" -v e="$(date +%s.%N)" 'BEGIN { print e - s }'
}
