#!/usr/bin/env bash
# Names every include in src/ that reaches a layer above the including file's own, and every
# include in server/ that reaches a room above or beside its own. The build refuses such an include
# too (each layer's or room's library sees only itself and those below); this says which line it
# is without building.   tools/check_layers.sh [repository]
set -uo pipefail
repo=${1:-$(cd "$(dirname "$0")/.." && pwd)}

status=0

# check TREE KIND NAME:RANK...: a file may include its own folder and folders of a lower rank;
# folders of one rank stand side by side and may not include each other.
check() {
  local tree=$1 kind=$2
  shift 2
  local -A rank=()
  local pair
  for pair in "$@"; do rank[${pair%%:*}]=${pair##*:}; done
  local dir name
  for dir in "$repo/$tree"/*/; do
    name=$(basename "$dir")
    if [ -z "${rank[$name]:-}" ]; then
      echo "$tree/$name/: a folder that is no $kind; add it to tools/check_layers.sh and $tree/CMakeLists.txt"
      status=1
    fi
  done
  local hit file rest line target own
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    target=${rest#*\"}
    target=${target%%/*}
    own=${file#"$repo/$tree"/}
    own=${own%%/*}
    # Includes of a folder that is none of ours (a system header with a slash) are not ours to judge.
    [ -z "${rank[$target]:-}" ] && continue
    [ "$target" = "$own" ] && continue
    if [ "${rank[$target]}" -gt "${rank[$own]}" ]; then
      echo "${file#"$repo"/}:$line: includes $target/ ($kind $own may include only the ${kind}s below it)"
      status=1
    elif [ "${rank[$target]}" -eq "${rank[$own]}" ]; then
      echo "${file#"$repo"/}:$line: includes $target/ ($kind $own stands beside it)"
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$repo/$tree" --include='*.h' --include='*.cpp' --include='*.rc')
}

# Bottom to top, as in README's layout table, src/CMakeLists.txt and server/CMakeLists.txt.
check src layer platform:0 resources:1 transport:2 core:3 services:4 update:5 wifi:6 shell:7 app:8
check server room common:0 content:1 http:1 store:2 fleet:3 device_api:4 admin:4 cli:5

[ "$status" -eq 0 ] && echo "layers: no include reaches up or across"
exit "$status"
