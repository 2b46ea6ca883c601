#!/usr/bin/env bash
# Instructions per GET of one key (the GET row's request: a token in basic credentials), counted by
# callgrind on sequential requests. Counts do not depend on the machine's load, so a change of a few
# hundred instructions shows where the rate of a noisy run would not.
#
#   bench/datastore_api/instructions.sh BUILD_DIR [REQUESTS]
#
# BUILD_DIR is an optimised build with the bench tools; with -DCMAKE_CXX_FLAGS="-fno-omit-frame-pointer
# -g" its functions are named. Prints the instructions per request and leaves inclusive.txt (each
# function's cost with its callees) and calling.txt (what each function calls) in OUT_DIR (default
# /tmp/tw-instructions); their counts are for all REQUESTS (default 2000). PORT defaults to 19504.
set -euo pipefail
build_dir=$(cd "${1:?usage: instructions.sh BUILD_DIR [REQUESTS]}" && pwd)
requests=${2:-2000}
here=$(cd "$(dirname "$0")" && pwd)
out=${OUT_DIR:-/tmp/tw-instructions}
port=${PORT:-19504}
source "$here/../lib.sh"
rm -rf "$out" && mkdir -p "$out"
write_settings "$out" "$port"
eval "$("$build_dir/bench/datastore_api/seed_datastore" "$out/data" "bench password 1" 4 8 1000)"
header="Authorization: Basic $(printf 'bench:%s' "$TOKEN" | base64 -w0)"
env HOME="$out" XDG_CONFIG_HOME="$out/config" valgrind --tool=callgrind --instr-atstart=no \
  --callgrind-out-file="$out/callgrind.out" "$build_dir/src/server/tarnwick" > "$out/server.log" 2>&1 &
tw_pid=$!
trap 'kill "$tw_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.3; done

# One connection, one request at a time, each reply read whole before the next request.
sequential() {  # count
  python3 - "$port" "$header" "$1" <<'PY'
import socket, sys
port, header, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
request = f"GET /v1/datastore/one.ds?%7B%22key%22%3A%22k%22%7D HTTP/1.1\r\nHost: x\r\n{header}\r\n\r\n".encode()
s = socket.create_connection(("127.0.0.1", port))
buf = b""
for _ in range(count):
    s.sendall(request)
    while True:
        end = buf.find(b"\r\n\r\n")
        if end >= 0:
            head = buf[:end].decode().lower().split("\r\n")
            length = int(next(l for l in head if l.startswith("content-length:")).split(":")[1])
            if head[0].split()[1] != "200":
                sys.exit(f"the GET answers {head[0]}")
            if len(buf) >= end + 4 + length:
                buf = buf[end + 4 + length:]
                break
        buf += s.recv(65536)
PY
}
sequential 200  # warm: the thread's copies of the records are filled before counting starts
callgrind_control -i on "$tw_pid" > /dev/null 2>&1
sequential "$requests"
callgrind_control -i off "$tw_pid" > /dev/null 2>&1
kill "$tw_pid"
wait "$tw_pid" 2>/dev/null || true
strip_paths() { sed 's/\[\/[^]]*\]//g'; }
callgrind_annotate --inclusive=yes --threshold=99.9 "$out/callgrind.out" 2>/dev/null | strip_paths > "$out/inclusive.txt"
callgrind_annotate --inclusive=yes --tree=calling --threshold=99.9 "$out/callgrind.out" 2>/dev/null |
  strip_paths > "$out/calling.txt"
total=$(awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }' "$out/inclusive.txt")
echo "instructions per GET of one key: $((total / requests)) (over $requests requests; $out/inclusive.txt)"
