#!/usr/bin/env bash
# Runs the settings benchmarks of the optimised build in $1: one settings read in process, then
# GET /v1/settings/ over HTTP beside nginx (http.sh). Further arguments go to the in-process program
# (--quick for a smoke run, which also skips the HTTP run).
set -euo pipefail
build_dir=${1:?usage: run.sh BUILD_DIR [--quick]}
shift
here=$(cd "$(dirname "$0")" && pwd)
"$build_dir/bench/setting/setting_bench" "$@"
if [[ " $* " != *" --quick "* ]]; then
  bash "$here/http.sh" "$build_dir"
fi
