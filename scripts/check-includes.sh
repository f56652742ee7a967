#!/usr/bin/env bash
# Holds every source file under src/ to the libraries its folder links. Each
# folder's CMakeLists.txt says who it may use, once, in the DEPS of its
# pelkaris_library(...) or pelkaris_program(...) call; a file may include its
# own folder and any project folder reached through those lists, quoted or
# angled, and nothing else. The lists themselves must not run in a circle, and
# every source file must lie in a folder some library claims. Exit 1 names
# every break; exit 2 means the lists could not be read.
#
#   scripts/check-includes.sh [SOURCE_ROOT]   (default: src/ beside this script)
set -euo pipefail
root=${1:-"$(dirname "$0")/../src"}
root=${root%/}
[ -d "$root" ] || { echo "check-includes: no folder $root" >&2; exit 2; }

declare -A deps=()       # folder -> its direct project folders, space separated
declare -A folder_of_target=()
declare -a folders=()
status=0

# Reads the library calls of one CMakeLists.txt; anything the check cannot
# read as a plain list of names is an error rather than a guess.
read_lists() {
  local list=$1 text call folder word
  text=$(sed -e 's/#.*$//' "$list" | tr '\n\t' '  ')
  while read -r call; do
    [ -n "$call" ] || continue
    call=${call#*(}
    call=${call%)}
    read -ra words <<<"$call"
    folder=${words[0]:-}
    if [[ -z $folder || ${words[1]:-DEPS} != DEPS ]]; then
      echo "check-includes: ${list#"$root"/}: cannot read the call ($call)" >&2
      exit 2
    fi
    if [[ $(dirname "${list#"$root"/}") != "$folder" ]]; then
      echo "check-includes: ${list#"$root"/} claims folder $folder, not its own" >&2
      exit 2
    fi
    folders+=("$folder")
    folder_of_target[pelkaris_${folder//\//_}]=$folder
    deps[$folder]=""
    for word in "${words[@]:2}"; do
      if [[ $word == *'$'* ]]; then
        echo "check-includes: ${list#"$root"/}: DEPS of $folder must be written out, not $word" >&2
        exit 2
      fi
      if [[ $word == pelkaris_* ]]; then deps[$folder]+=" $word"; fi
    done
  done < <(grep -oE 'pelkaris_(library|program)[[:space:]]*\([^)]*\)' <<<"$text" || true)
}

while IFS= read -r list; do
  read_lists "$list"
done < <(find "$root" -mindepth 2 -name CMakeLists.txt | sort)

# Direct lists name folders, not targets, from here on.
for folder in "${folders[@]}"; do
  named=""
  for target in ${deps[$folder]}; do
    if [[ -z ${folder_of_target[$target]:-} ]]; then
      echo "$folder/CMakeLists.txt: DEPS names $target, which no folder builds"
      status=1
      continue
    fi
    named+=" ${folder_of_target[$target]}"
  done
  deps[$folder]=$named
done

# Everything a folder reaches through its lists, found once per folder.
declare -A reach=()
declare -A visiting=()
close() {
  local folder=$1 dep all=""
  [[ -n ${reach[$folder]+set} ]] && return
  if [[ -n ${visiting[$folder]:-} ]]; then
    echo "$folder/CMakeLists.txt: DEPS run in a circle back to $folder"
    status=1
    reach[$folder]=""
    return
  fi
  visiting[$folder]=1
  for dep in ${deps[$folder]}; do
    close "$dep"
    all+=" $dep ${reach[$dep]}"
  done
  unset "visiting[$folder]"
  reach[$folder]=" $(tr ' ' '\n' <<<"$all" | sort -u | tr '\n' ' ') "
}
for folder in "${folders[@]}"; do close "$folder"; done

# The deepest claimed folder holding a directory; empty when none does.
declare -A owner_cache=()
owner=""
owner_of() {
  local dir=$1
  if [[ -n ${owner_cache[$dir]+set} ]]; then owner=${owner_cache[$dir]}; return; fi
  local probe=$dir
  owner=""
  while [[ -n $probe && $probe != . ]]; do
    if [[ -n ${deps[$probe]+set} ]]; then owner=$probe; break; fi
    [[ $probe == */* ]] && probe=${probe%/*} || probe=""
  done
  owner_cache[$dir]=$owner
}

declare -A top_dirs=()
for dir in "$root"/*/; do
  dir=${dir%/}
  top_dirs[${dir##*/}]=1
done

source_files=(-name '*.h' -o -name '*.hh' -o -name '*.hpp' -o -name '*.hxx' -o -name '*.inc'
  -o -name '*.ipp' -o -name '*.tpp' -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.cxx')
while IFS= read -r file; do
  rel=${file#"$root"/}
  [[ $rel == */* ]] && dir=${rel%/*} || dir=.
  owner_of "$dir"
  if [[ -z $owner ]]; then
    echo "$rel: lies in no library's folder (no CMakeLists.txt above it calls pelkaris_library)"
    status=1
  fi
done < <(find "$root" -type f \( "${source_files[@]}" \) | sort)

while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  rel=${file#"$root"/}
  [[ $rel == */* ]] && dir=${rel%/*} || dir=.
  owner_of "$dir"
  from=$owner
  [[ -n $from ]] || continue   # already named above
  target=${text#*include}
  target=${target#"${target%%[\"<]*}"}
  target=${target:1}
  target=${target%%[\">]*}
  # A name without a folder is a file beside the includer or a system header.
  [[ $target == */* ]] || continue
  # Only paths that start in the source tree are the project's own.
  [[ -n ${top_dirs[${target%%/*}]:-} ]] || continue
  owner_of "${target%/*}"
  to=$owner
  if [[ -z $to ]]; then
    echo "$rel:$line: includes \"$target\", which lies in no library's folder"
    status=1
  elif [[ $to != "$from" && ${reach[$from]} != *" $to "* ]]; then
    echo "$rel:$line: $from may not include \"$target\" ($to is not in its DEPS)"
    status=1
  fi
done < <(find "$root" -type f \( "${source_files[@]}" \) -print0 | sort -z |
  xargs -0 -r grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' || true)
exit $status
