#!/usr/bin/env bash
# The home application's first load in headless Chromium, against a static page from nginx:
#   bytes transferred for the signed-in home page ("/", the file list of a folder of 50 files), and
#   the time from navigation to the file list painted, against the time the same browser takes to
#   paint a static page of the same size served by nginx (the median of ROUNDS alternating cold
#   loads each, a fresh browser context every load).
#
#   bench/home/run.sh BUILD_DIR
#
# BUILD_DIR is an optimised build (make release: build/release). Needs chromium, nginx, node and
# tests/e2e/browser/node_modules (npm ci there). Environment: ROUNDS (default 9), SERVER_CPUS (both
# servers, default 8-9), WRK_CPUS (the browser, default 10-13), TW_PORT (19190), NGINX_PORT (19191);
# COMPARE_FILES, WATERFALL and TRACE as first_load.mjs says.
set -euo pipefail

build_dir=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
export ROUNDS=${ROUNDS:-9}
export SERVER_CPUS=${SERVER_CPUS:-8-9}
export WRK_CPUS=${WRK_CPUS:-10-13}
export TW_PORT=${TW_PORT:-19190}
export NGINX_PORT=${NGINX_PORT:-19191}
bench_tmp home

mkdir -p "$tmp/static"
sed -e "s|@TMP@|$tmp|g" -e "s|@PORT@|$NGINX_PORT|g" "$here/nginx.conf" > "$tmp/nginx.conf"
# The static page is written by first_load.mjs once the home page's size is known; nginx reads it
# from disk at each request.
chmod -R a+rX "$tmp"
start_nginx "$SERVER_CPUS" "$tmp/nginx.conf"
node "$here/first_load.mjs" "$build_dir/src/server/tarnwick" "$tmp"
