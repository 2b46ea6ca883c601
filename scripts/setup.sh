#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: asks apt only for what is missing, and refreshes the package lists only then.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang llvm libclang-rt-14-dev
  libboost1.81-dev libboost-json1.81-dev libssl-dev libcrypt-dev libre2-dev libzip-dev
  libcmark-dev libcurl4-openssl-dev libfmt-dev media-types
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  liblmdb-dev libsqlite3-dev nginx wrk curl openssl
  # WebDAV: the XML parser, and the clients and the peer module its tests and benchmark drive.
  libexpat1-dev litmus rclone libnginx-mod-http-dav-ext
  # ThreadSanitizer's runtime for GCC (build/tsan); clang, llvm and libclang-rt above serve the fuzz build.
  libtsan2
  # The browser tests of the shipped pages: Debian's Chromium and Firefox ESR, driven by playwright-core from npm.
  chromium firefox-esr
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# playwright-core for the browser tests, from the lockfile (it downloads no browser of its own), and
# tus-js-client for the resumable-upload test.
browser_tests="$(dirname "$0")/../tests/e2e/browser"
if command -v npm >/dev/null && { [ ! -d "$browser_tests/node_modules/playwright-core" ] ||
  [ ! -d "$browser_tests/node_modules/tus-js-client" ]; }; then
  echo "setup: installing the browser tests' packages"
  npm ci --prefix "$browser_tests" --no-audit --no-fund --loglevel=error ||
    echo "setup: npm ci failed; the browser tests will be skipped" >&2
fi
