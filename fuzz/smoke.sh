#!/usr/bin/env bash
# A short run of every fuzz target over its kept corpus (fuzz/corpus/<target>), as part of the tests:
# each kept input is replayed, then the target mutates for a few seconds. New inputs go to a scratch
# folder, never into the kept corpus. A crash, leak or time-out fails the run and leaves its input
# under BUILD_DIR/fuzz-artifacts/.
#
#   fuzz/smoke.sh BUILD_DIR [SECONDS_PER_TARGET]
#
# BUILD_DIR is the clang fuzz build (`make fuzz`).
set -euo pipefail

build_dir=$(cd "${1:?usage: smoke.sh BUILD_DIR [SECONDS]}" && pwd)
seconds=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
artifacts="$build_dir/fuzz-artifacts"
mkdir -p "$artifacts"
scratch=$(mktemp -d /tmp/tw-fuzz-smoke.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

failed=0
for corpus in "$here"/corpus/*/; do
  target=$(basename "$corpus")
  binary="$build_dir/fuzz/$target"
  if [[ ! -x "$binary" ]]; then
    echo "fuzz smoke: $target is not built in $build_dir" >&2
    failed=1
    continue
  fi
  mkdir -p "$scratch/$target"
  # Inputs up to 1 MiB, so the request parser meets its header limit and the largest fields.
  if "$binary" -max_len=1048576 -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
    "$scratch/$target" "$corpus" > "$scratch/$target.log" 2>&1; then
    runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$scratch/$target.log")
    echo "fuzz smoke: $target passed ($(ls "$corpus" | wc -l) kept inputs, ${runs:-?} runs in ${seconds}s)"
  else
    echo "fuzz smoke: $target FAILED; its log ends:" >&2
    tail -n 40 "$scratch/$target.log" >&2
    failed=1
  fi
done
exit "$failed"
