#!/usr/bin/env bash
# Resumable uploads on the real tarnwick binary: one file of UPLOAD_MIB (default 1024) MiB sent
#   through /v1/upload/ (tus) in PATCH requests of CHUNK_MIB (default 64) MiB   vs
#   one single-request multipart upload of the same file through the file API (curl -F),
# each checked byte for byte, with the server's peak resident memory growth during each beside
# MaxFileMemory + 32 MiB. The ratio is the single request's time over the tus upload's (goal 0.8).
#
#   bench/upload/run.sh BUILD_DIR
#
# BUILD_DIR is an optimised build (-DCMAKE_BUILD_TYPE=Release -DTW_TESTS=OFF -DTW_BENCH=ON); the data
# directory is made by bench/file's seed_file. Environment: SERVER_CPUS (default 6-7), TW_PORT
# (default 19320), RUNS (default 1), TMPDIR (where the data directory goes: the disk measured).
set -euo pipefail

build_dir=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
source "$(dirname "$0")/../lib.sh"
server_cpus=${SERVER_CPUS:-6-7}
upload_mib=${UPLOAD_MIB:-1024}
chunk_mib=${CHUNK_MIB:-64}
runs=${RUNS:-1}
TW_PORT=${TW_PORT:-19320}
bench_tmp upload "${TMPDIR:-/tmp}"

password="bench password 1"
write_settings "$tmp" "$TW_PORT"
"$build_dir/bench/file/seed_file" "$tmp/data" "$password"

start_tarnwick "$server_cpus" "$tmp" "$build_dir"
wait_port "$TW_PORT"
tw="http://127.0.0.1:$TW_PORT"
max_memory=$(curl -s -u "bench:$password" "$tw/v1/settings/MaxFileMemory" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["value"])' 2>/dev/null || echo 10485760)

head -c "$((upload_mib << 20))" /dev/urandom > "$tmp/upload.bin"
mkdir "$tmp/chunks"
split -b "$((chunk_mib << 20))" -d -a 4 "$tmp/upload.bin" "$tmp/chunks/c"

rss() { rss_kib "$tw_pid"; }
# Runs "$@" in the background and samples the server's resident memory until it ends; prints
# "seconds peak_growth_kib".
measure() {
  local before peak start now
  before=$(rss)
  peak=$before
  start=$(date +%s.%N)
  "$@" &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    now=$(rss)
    ((now > peak)) && peak=$now
    sleep 0.05
  done
  wait "$pid" || true
  echo "$(seconds_since "$start") $((peak - before))"
}

single() {  # name
  curl -s -o /dev/null -w '%{http_code}' -u "bench:$password" -F "file=@$tmp/upload.bin;filename=$1" \
    "$tw/v1/file/up/" > "$tmp/single.code"
}

tus() {  # name
  local meta location offset=0 code size
  meta="filename $(printf '%s' "$1" | base64 -w0),folder $(printf '/v1/file/up/' | base64 -w0)"
  location=$(curl -s -D - -o /dev/null -u "bench:$password" -X POST -H "Tus-Resumable: 1.0.0" \
    -H "Upload-Length: $((upload_mib << 20))" -H "Upload-Metadata: $meta" "$tw/v1/upload/" |
    awk 'tolower($1) == "location:" {sub(/\r$/, "", $2); print $2}')
  for chunk in "$tmp"/chunks/c*; do
    size=$(stat -c %s "$chunk")
    # -T streams the file (--data-binary would read it into memory first).
    code=$(curl -s -o /dev/null -w '%{http_code}' -u "bench:$password" -X PATCH -T "$chunk" \
      -H "Tus-Resumable: 1.0.0" -H "Upload-Offset: $offset" -H "Content-Type: application/offset+octet-stream" \
      -H "Expect:" "$tw$location")
    [[ "$code" == 204 ]] || { echo "PATCH at $offset answered $code" > "$tmp/tus.code"; return; }
    offset=$((offset + size))
  done
  echo 204 > "$tmp/tus.code"
}

printf '%-34s %12s %12s %8s %6s %22s\n' case "tus MiB/s" "single MiB/s" ratio goal "memory growth (MiB)"
for run in $(seq "$runs"); do
  read -r single_secs single_kib < <(measure single "single$run.bin")
  single_code=$(cat "$tmp/single.code")
  cmp -s "$tmp/upload.bin" "$tmp/data/file/up/single$run.bin" || single_code="$single_code (content differs)"
  rm -f "$tmp/data/file/up/single$run.bin"
  read -r tus_secs tus_kib < <(measure tus "tus$run.bin")
  tus_code=$(cat "$tmp/tus.code")
  cmp -s "$tmp/upload.bin" "$tmp/data/file/up/tus$run.bin" || tus_code="$tus_code (content differs)"
  rm -f "$tmp/data/file/up/tus$run.bin"
  ratio=$(awk -v t="$tus_secs" -v s="$single_secs" 'BEGIN { printf "%.2f", s / t }')
  [[ "$single_code" == 201 && "$tus_code" == 204 ]] || ratio="BAD ($single_code, $tus_code)"
  printf '%-34s %12s %12s %8s %6s %22s\n' "${upload_mib} MiB in ${chunk_mib} MiB PATCHes" \
    "$(awk -v t="$tus_secs" -v m="$upload_mib" 'BEGIN { printf "%.0f", m / t }')" \
    "$(awk -v t="$single_secs" -v m="$upload_mib" 'BEGIN { printf "%.0f", m / t }')" "$ratio" 0.8 \
    "$((tus_kib / 1024)) / $((single_kib / 1024))"
done
echo "memory growth is tus / single against a bound of $((max_memory / 1048576 + 32)) MiB"
