#!/usr/bin/env bash
# Plants one break of each kind in a small source tree and expects the
# include check to name it; the tree without a break must pass.
set -uo pipefail
check=${1:?path to check-includes.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# base <- tui <- screens, base <- views, base <- agent; the program links all.
fixture() {
  local src=$1
  mkdir -p "$src"/{base,tui,views,agent,screens,app}
  echo 'pelkaris_library(base DEPS dep::fmt)' >"$src/base/CMakeLists.txt"
  printf '%s\n' '# the terminal runtime' 'pelkaris_library(tui DEPS pelkaris_base' '  dep::cmark)' >"$src/tui/CMakeLists.txt"
  echo 'pelkaris_library(views DEPS pelkaris_base)' >"$src/views/CMakeLists.txt"
  echo 'pelkaris_library(agent DEPS pelkaris_base)' >"$src/agent/CMakeLists.txt"
  echo 'pelkaris_library(screens DEPS pelkaris_tui)' >"$src/screens/CMakeLists.txt"
  echo 'pelkaris_program(app DEPS pelkaris_screens pelkaris_views pelkaris_agent)' >"$src/app/CMakeLists.txt"
  echo '#include <string>' >"$src/base/text.h"
  printf '%s\n' '#include "base/text.h"' '#include <fmt/format.h>' >"$src/tui/frame.h"
  echo '#include "base/text.h"' >"$src/agent/runtime.h"
  echo '#include "base/text.h"' >"$src/views/card.h"
  # base is reached through tui, which screens links.
  printf '%s\n' '#include "tui/frame.h"' '#include "base/text.h"' '#include "logo.h"' >"$src/screens/logo.cpp"
  printf '%s\n' '#include "screens/logo.h"' '#include "views/card.h"' '#include "agent/runtime.h"' >"$src/app/main.cpp"
}

# name | file to write | its text | words the report must hold
cases=(
  "angled include of a folder not linked|tui/widget.cpp|#include <agent/runtime.h>|tui/widget.cpp:1: tui may not include \"agent/runtime.h\""
  "quoted include of a folder not linked|tui/widget.cpp|#include \"agent/runtime.h\"|tui may not include \"agent/runtime.h\""
  "lower folder the library does not link|screens/menu.cpp|#include \"views/card.h\"|screens may not include \"views/card.h\""
  "file in a sub-folder|tui/inner/deep.h|#  include \"agent/runtime.h\"|tui/inner/deep.h:1: tui may not include"
  "hpp header|tui/widget.hpp|#include \"agent/runtime.h\"|tui/widget.hpp:1: tui may not include"
  "inc file|tui/table.inc|#include <views/card.h>|tui/table.inc:1: tui may not include"
  "folder no library claims|extra/loose.h|#include \"base/text.h\"|extra/loose.h: lies in no library's folder"
  "DEPS in a circle|base/CMakeLists.txt|pelkaris_library(base DEPS pelkaris_tui)|DEPS run in a circle"
  "DEPS naming no folder|views/CMakeLists.txt|pelkaris_library(views DEPS pelkaris_base pelkaris_gone)|DEPS names pelkaris_gone, which no folder builds"
)

failures=0
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }

fixture "$work/clean"
if ! out=$(bash "$check" "$work/clean" 2>&1); then
  fail "the tree without a break was refused: $out"
fi

for entry in "${cases[@]}"; do
  IFS='|' read -r name file text expect <<<"$entry"
  tree="$work/case"
  rm -rf "$tree"
  fixture "$tree"
  mkdir -p "$(dirname "$tree/$file")"
  printf '%s\n' "$text" >"$tree/$file"
  out=$(bash "$check" "$tree" 2>&1)
  rc=$?
  if [[ $rc -ne 1 ]]; then
    fail "$name: exit $rc, want 1 ($out)"
  elif [[ $out != *"$expect"* ]]; then
    fail "$name: report does not name the break: $out"
  fi
done

# A list the check cannot read stops it rather than passing what it skipped.
tree="$work/unread"
fixture "$tree"
printf '%s\n' 'set(d pelkaris_base)' 'pelkaris_library(views DEPS ${d})' >"$tree/views/CMakeLists.txt"
out=$(bash "$check" "$tree" 2>&1)
rc=$?
[[ $rc -eq 2 && $out == *"must be written out"* ]] || fail "DEPS through a variable: exit $rc ($out)"

[[ $failures -eq 0 ]] || exit 1
echo "all cases passed"
