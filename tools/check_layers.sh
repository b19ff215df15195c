#!/usr/bin/env bash
# Names every include in src/ that reaches a layer above the including file's own. The build
# refuses such an include too (each layer's library sees only itself and the layers below); this
# says which line it is without building.   tools/check_layers.sh [src folder]
set -uo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)/src}

# Bottom to top, as in README's layout table and src/CMakeLists.txt.
layers=(platform resources transport core services update wifi shell app)

declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

status=0
for dir in "$src"/*/; do
  layer=$(basename "$dir")
  if [ -z "${rank[$layer]:-}" ]; then
    echo "src/$layer/: a folder that is no layer; add it to tools/check_layers.sh and src/CMakeLists.txt"
    status=1
  fi
done

while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  target=${rest#*\"}
  target=${target%%/*}
  layer=${file#"$src"/}
  layer=${layer%%/*}
  # Includes of a folder that is no layer (a system header with a slash) are not ours to judge.
  [ -z "${rank[$target]:-}" ] && continue
  if [ "${rank[$target]}" -gt "${rank[$layer]}" ]; then
    echo "src/${file#"$src"/}:$line: includes $target/ (layer $layer may include only the layers below it)"
    status=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$src" --include='*.h' --include='*.cpp' --include='*.rc')

[ "$status" -eq 0 ] && echo "layers: no include reaches up"
exit "$status"
