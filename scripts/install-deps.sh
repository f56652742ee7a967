#!/usr/bin/env bash
# Installs the Debian 12 packages Pelkaris builds with and the programs its
# tools call. Safe to run again: apt skips what is already there.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
packages=(
  build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev libcmark-gfm-dev libcmark-gfm-extensions-dev
  libyaml-cpp-dev libre2-dev libutf8proc-dev libfmt-dev libtomlplusplus-dev
  libsource-highlight-dev libzip-dev libdtl-dev libcpp-httplib-dev libssl-dev libpng-dev libjpeg62-turbo-dev
  zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
  bubblewrap shfmt poppler-utils jq openssl ripgrep
)
if [ "${PELKARIS_TEST_DEPS:-0}" = "1" ]; then
  # Programs the tests drive as real peers.
  packages+=(golang-go gopls node-typescript python3 tmux hyperfine libreoffice-writer-nogui docker-compose socat xvfb xauth xclip)
  # Node.js may come from elsewhere than Debian (its npm conflicts with Debian's).
  if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi
  if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
