#!/usr/bin/env bash
# The C++ sources are as the repository's .clang-format writes them; `./run format` applies it.
# Prints each file that differs, and how to fix it.
set -euo pipefail
cd "$1"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
    mapfile -t files < <(find . -path './build*' -prune -o -path '*/node_modules' -prune -o \
                             \( -name '*.cpp' -o -name '*.h' \) -type f -print | sort)
fi
differ=()
for f in "${files[@]}"; do
    [ -f "$f" ] || continue
    "${CLANG_FORMAT:-clang-format}" --dry-run --Werror "$f" >/dev/null 2>&1 || differ+=("$f")
done
if [ ${#differ[@]} -gt 0 ]; then
    printf 'not as .clang-format writes it: %s\n' "${differ[@]}"
    echo "run ./run format to apply it (${#differ[@]} of ${#files[@]} files)"
    exit 1
fi
echo "${#files[@]} files as .clang-format writes them"
