#!/usr/bin/env bash
# Starts the server on the embedded default: settings in var/config/tarnwick/settings.json
# (listening on 127.0.0.1:8080) and data in var/data, both inside the checkout.
set -euo pipefail
build_dir=${1:-build/release}
top=$(cd "$(dirname "$0")/.." && pwd)
export XDG_CONFIG_HOME="$top/var/config"
settings="$XDG_CONFIG_HOME/tarnwick/settings.json"
mkdir -p "$top/var/data" "$(dirname "$settings")"
if [ ! -f "$settings" ]; then
  printf '{\n    "address": "127.0.0.1",\n    "dataDir": "%s",\n    "port": "8080"\n}' "$top/var/data" >"$settings"
fi
exec "$top/$build_dir/src/server/tarnwick" "$@"
