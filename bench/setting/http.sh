#!/usr/bin/env bash
# GET /v1/settings/ of one setting by a user signed in with the session cookie, on the real tarnwick
# binary, against nginx's 40-byte JSON reply, through bench/http/run.sh's side-by-side harness (same
# core budget, wrk with 4 threads, 64 and 256 connections, ratio printed). Goal: at least 0.5.
#
#   bench/setting/http.sh BUILD_DIR
#
# BUILD_DIR is an optimised build (-DCMAKE_BUILD_TYPE=Release -DTW_TESTS=OFF -DTW_BENCH=ON).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "${1:?usage: http.sh BUILD_DIR}" && pwd)
for program in src/server/tarnwick bench/setting/setting_bench_seed; do
  if [[ ! -x "$build_dir/$program" ]]; then
    echo "no $program in $build_dir" >&2
    exit 1
  fi
done

# Ports of their own, so that this can run beside the other HTTP benchmarks.
export TW_PORT=${TW_PORT:-18484} NGINX_PORT=${NGINX_PORT:-18485}
export TW_BUILD_DIR=$build_dir

# Run by run.sh after it made $tmp and chose $TW_PORT: a settings file, and a data directory with a
# signed-in user whose session cookie every request sends.
mode_settings() {
  write_settings "$tmp/settings" "$TW_PORT"
  local key
  key=$("$TW_BUILD_DIR/bench/setting/setting_bench_seed" "$tmp/settings/data")
  TW_START="env HOME=$tmp/settings XDG_CONFIG_HOME=$tmp/settings/config $TW_BUILD_DIR/src/server/tarnwick"
  # {"setting":"LogErrors"}, URL-escaped: a GET carries its input in the query string. GET /v1/auth/
  # with the same cookie is the signing-in alone, which every API request pays before its handler.
  CASES="one setting|/v1/settings/?%7B%22setting%22%3A%22LogErrors%22%7D|/json|Cookie: tarnwick_session=$key
auth only|/v1/auth/|/json|Cookie: tarnwick_session=$key"
}
export -f mode_settings

exec bash "$here/../http/run.sh" "$build_dir" settings
