#!/usr/bin/env bash
# Runs the log-query benchmark of the optimised build in $1; further arguments go to the program
# (--quick for a smoke run, --dir=DIR for the folder of the files).
set -euo pipefail
build_dir=${1:?usage: run.sh BUILD_DIR [--quick] [--dir=DIR]}
shift
exec "$build_dir/bench/log/log_bench" "$@"
