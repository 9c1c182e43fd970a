#!/usr/bin/env bash
# The tree's quick gates: the C and C++ sources formatted as .clang-format says, and the
# shell scripts clean under shellcheck. Prints what to fix and exits non-zero otherwise.
# Usage: scripts/lint.sh      (scripts/setup.sh installs both tools)
set -euo pipefail
cd "$(dirname "$0")/.."

# The files of the checkout, new ones too, without the build folders.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files=$(git ls-files --cached --others --exclude-standard)
else
  files=$(find . -path './build*' -prune -o -path ./.git -prune -o -type f -print | sed 's|^\./||')
fi

sources=()
scripts=()
while IFS= read -r file; do
  [[ -f $file ]] || continue  # deleted, not yet committed
  case $file in
    fuzz/corpus/*) continue ;;
    *.c | *.cpp | *.h | *.hpp) sources+=("$file") ;;
    *.sh) scripts+=("$file") ;;
    *) if [[ ${file##*/} != *.* ]] && head -n 1 "$file" | grep -qE '^#!.*\b(ba)?sh\b'; then scripts+=("$file"); fi ;;
  esac
done <<<"$files"

status=0
echo "clang-format: ${#sources[@]} sources"
clang-format --dry-run -Werror "${sources[@]}" || status=1
echo "shellcheck: ${#scripts[@]} scripts"
shellcheck "${scripts[@]}" || status=1
exit "$status"
