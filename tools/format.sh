#!/usr/bin/env bash
# The tree's C++ in the style of its .clang-format, with the clang-format tools/setup.sh installs.
#   tools/format.sh           formats every file in place
#   tools/format.sh --check   changes nothing; names each file that differs and fails (CI)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The folders kept in this style: one more line here brings a folder under the check.
folders=(
  src
  server
  bench
  tests/core
  tests/e2e
  tests/fuzz
  tests/platform
  tests/server
  tests/services
  tests/shell
  tests/support
  tests/transport
  tests/update
  tests/wifi
  tests/main.cpp
)

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *)
    echo "usage: $0 [--check]" >&2
    exit 2
    ;;
esac

files=()
for folder in "${folders[@]}"; do
  [ -e "$folder" ] || continue
  while IFS= read -r file; do files+=("$file"); done < <(find "$folder" -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
done

if [ "$check" -eq 0 ]; then
  clang-format -i --style=file "${files[@]}"
  exit 0
fi
differ=0
for file in "${files[@]}"; do
  if ! clang-format --style=file "$file" | cmp -s - "$file"; then
    echo "not formatted: $file (tools/format.sh formats it)"
    differ=$((differ + 1))
  fi
done
echo "${#files[@]} files checked, $differ not formatted"
[ "$differ" -eq 0 ]
