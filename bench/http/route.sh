#!/usr/bin/env bash
# GET of an unrouted /v1/ path on the real tarnwick binary (route trees, method dispatch and the JSON
# not-found reply) against nginx returning the same 404 body, through run.sh's side-by-side harness:
# same core budget (tarnwick's network threads = nginx workers), wrk with 4 threads, 64 and 256
# connections, ratio printed; then the same over HTTPS, new TLS connections, and the rate with 1,000
# stalled clients open.
#
#   bench/http/route.sh BUILD_DIR
#
# BUILD_DIR is an optimised build (-DCMAKE_BUILD_TYPE=Release -DTW_TESTS=OFF -DTW_BENCH=ON).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "${1:?usage: route.sh BUILD_DIR}" && pwd)
if [[ ! -x "$build_dir/src/server/tarnwick" ]]; then
  echo "no tarnwick binary in $build_dir/src/server" >&2
  exit 1
fi

# Ports of their own, so that this can run beside run.sh's default mode.
export TW_PORT=${TW_PORT:-18482} NGINX_PORT=${NGINX_PORT:-18483}

# Run by run.sh after it made $tmp and chose $TW_PORT: a settings file and data directory of our own.
mode_route() {
  write_settings "$tmp/route" "$TW_PORT"
  TW_START="env HOME=$tmp/route XDG_CONFIG_HOME=$tmp/route/config $build_dir/src/server/tarnwick"
  CASES="404 unrouted|/v1/nosuch|/v1/nosuch|"
  # A second server over TLS, on a data directory of its own, with run.sh's certificate and key.
  write_settings "$tmp/route-tls" "$TW_TLS_PORT" "\"certificateFile\": \"$tmp/cert.pem\", \"keyFile\": \"$tmp/key.pem\", "
  TW_TLS_START="env HOME=$tmp/route-tls XDG_CONFIG_HOME=$tmp/route-tls/config $build_dir/src/server/tarnwick"
  TLS_CASES="404 https|/v1/nosuch|/v1/nosuch|"
  TLS_NEW_LABEL="404 tls new conns"
  STALL_PATH=/v1/nosuch STALL_LABEL=404
}
export -f mode_route

exec bash "$here/run.sh" "$build_dir" route
