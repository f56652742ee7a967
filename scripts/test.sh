#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UBSan and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# The lower floors include nothing from above them; this fails in a second.
./scripts/check-includes.sh
PELKARIS_TEST_DEPS=1 ./scripts/install-deps.sh
if [ -f tests/npm/package.json ]; then
  (cd tests/npm && npm install --no-audit --no-fund --loglevel=error)
fi
build=${BUILD_DIR:-build/test}
# ccache, when the machine has it, makes a rebuild in a fresh clone cheap.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DPELKARIS_SANITIZE=ON -DPELKARIS_BENCH=ON \
  -DPELKARIS_WERROR="${PELKARIS_WERROR:-OFF}" "${launcher[@]}"
ninja -C "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600
