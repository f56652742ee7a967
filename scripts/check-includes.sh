#!/usr/bin/env bash
# Holds every folder of the source tree to the floors below it, by reading
# the #include lines: a folder includes its own files and those of folders
# earlier in the order below, never one above it, so the libraries link
# without cycles. The terminal runtime is held tighter still: it must stay
# usable by anything that wants a widget, without the agent, the tools or
# the updater coming along. Exit 1 names every include that breaks a rule.
#
#   scripts/check-includes.sh [SOURCE_ROOT]   (default: src/ beside this script)
set -euo pipefail
root=${1:-"$(dirname "$0")/../src"}

# Lowest first, as the build declares them.
order=(base platform config tui conversation
  providers/network providers providers/openai providers/responses providers/anthropic providers/factory
  tools shell permissions agent
  extensions/mcp extensions/skills extensions/agents extensions/plugins
  teams session headless integrations views screens commands chat cli app)
# Folders that may include less than everything below them.
declare -A only=(
  [tui]="base platform"
)

# The folder a path names: two parts under providers/ and extensions/.
folder_of() {
  local p=$1 top=${1%%/*}
  if [[ $top == providers || $top == extensions ]]; then
    local rest=${p#*/}
    if [[ $rest == */* ]]; then echo "$top/${rest%%/*}"; else echo "$top"; fi
  else
    echo "$top"
  fi
}

status=0
for ((i = 0; i < ${#order[@]}; i++)); do
  folder=${order[$i]}
  [ -d "$root/$folder" ] || { echo "check-includes: no folder $root/$folder" >&2; exit 2; }
  if [[ -n ${only[$folder]:-} ]]; then
    allowed=" $folder ${only[$folder]} "
  else
    allowed=" ${order[*]:0:$((i + 1))} "
  fi
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"${rest#*:}")
    # An include without a folder is a file beside the includer.
    [[ $target == */* ]] || continue
    # A file directly in providers/ sits in the providers folder itself.
    [[ $(dirname "${file#"$root"/}") == "$folder" ]] || continue
    top=$(folder_of "$target")
    if [[ $allowed != *" $top "* ]]; then
      echo "${file#"$root"/}:$line: $folder may not include \"$target\" ($top is not below it)"
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$root/$folder" --include='*.h' --include='*.cpp' || true)
done
exit $status
