#!/usr/bin/env bash
# Builds an optimised pelkaris and starts it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -G Ninja -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DPELKARIS_TESTS=OFF >/dev/null
ninja -C build/release pelkaris
exec ./build/release/pelkaris "$@"
