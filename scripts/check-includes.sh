#!/usr/bin/env bash
# Holds the lower floors of the source tree to what they may include, by
# reading their #include lines: the terminal runtime must stay usable by
# anything that wants a widget, without the agent, the tools or the updater
# coming along. Exit 1 names every include that breaks a rule.
#
#   scripts/check-includes.sh [SOURCE_ROOT]   (default: src/ beside this script)
set -euo pipefail
root=${1:-"$(dirname "$0")/../src"}

# folder: the folders its files may include besides its own.
rules=(
  "base:"
  "platform:base"
  "config:base platform"
  "tui:base platform config"
)

status=0
for rule in "${rules[@]}"; do
  folder=${rule%%:*}
  allowed=" $folder ${rule#*:} "
  [ -d "$root/$folder" ] || { echo "check-includes: no folder $root/$folder" >&2; exit 2; }
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"${rest#*:}")
    # An include without a folder is a file beside the includer.
    [[ $target == */* ]] || continue
    top=${target%%/*}
    if [[ $allowed != *" $top "* ]]; then
      echo "${file#"$root"/}:$line: $folder may not include \"$target\" (allowed: ${allowed# })"
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$root/$folder" --include='*.h' --include='*.cpp' || true)
done
exit $status
