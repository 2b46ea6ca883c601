#!/usr/bin/env bash
# Runs the benchmarks against the optimised build in $1: every bench/*/run.sh, then the route
# benchmark of the real server (bench/http/route.sh). Name benchmarks to run only those:
#   bench/run.sh build/release pagestore datastore
set -euo pipefail
build_dir=$(cd "${1:-build/release}" && pwd)
shift || true
cd "$(dirname "$0")"
scripts=()
if (($#)); then
  for name in "$@"; do scripts+=("$name/run.sh"); done
else
  scripts=(*/run.sh)
fi
[[ " ${scripts[*]} " == *" http/run.sh "* ]] && scripts+=(http/route.sh)
for script in "${scripts[@]}"; do
  echo "== ${script%.sh}"
  bash "$script" "$build_dir"
done
