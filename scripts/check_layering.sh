#!/usr/bin/env bash
# Fails when a file of one layer includes a header of a layer above it.
#
# Usage: check_layering.sh ROOT LAYER...
# The layers are the folders under ROOT/src, lowest first (the build passes TW_ALL_COMPONENTS of the
# top CMakeLists.txt, the one list of the order). A file under ROOT/src/LAYER or ROOT/tests/LAYER may
# include "X/..." only when X is its own layer or one listed before it; a path belongs to the longest
# layer folder it starts with (data/store/store.h is data/store, data/datastore.h is data). Files
# outside every layer (src/main.cpp, tests/e2e) and includes outside every layer are not checked.
set -euo pipefail

root=$1
shift
layers=("$@")
declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

# Sets `layer` to the layer that path $1 (relative to src/ or tests/) belongs to, or to "".
layer_of() {
  layer=""
  local candidate
  for candidate in "${layers[@]}"; do
    if [[ $1 == "$candidate"/* && ${#candidate} -gt ${#layer} ]]; then layer=$candidate; fi
  done
}

status=0
for top in src tests; do
  [[ -d $root/$top ]] || continue
  while IFS= read -r -d '' file; do
    rel=${file#"$root/$top/"}
    layer_of "$rel"
    own=$layer
    [[ -n $own ]] || continue
    while IFS=: read -r line included; do
      layer_of "$included"
      [[ -n $layer ]] || continue
      if ((rank[$layer] > rank[$own])); then
        echo "$top/$rel:$line: includes \"$included\" of $layer, a layer above $own"
        status=1
      fi
    done < <(grep -noP '^\s*#\s*include\s*"\K[^"]+' "$file" || true)
  done < <(find "$root/$top" -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
done
if ((status == 0)); then echo "layering: no include points upwards"; fi
exit $status
