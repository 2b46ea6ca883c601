#!/usr/bin/env bash
# Runs every benchmark (bench/*/run.sh) against the optimised build in $1.
set -euo pipefail
build_dir=$(cd "${1:-build/release}" && pwd)
cd "$(dirname "$0")"
for script in */run.sh; do
  echo "== ${script%/run.sh}"
  bash "$script" "$build_dir"
done
