#!/usr/bin/env bash
# Runs the settings-read benchmark of the optimised build in $1; further arguments go to the
# program (--quick for a smoke run).
set -euo pipefail
build_dir=${1:?usage: run.sh BUILD_DIR [--quick]}
shift
exec "$build_dir/bench/setting/setting_bench" "$@"
