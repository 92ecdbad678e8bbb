#!/usr/bin/env bash
# The house style: clang-format with the project's .clang-format over every C++
# file of the tree. `scripts/format.sh` rewrites the files in place;
# `scripts/format.sh --check` changes nothing and fails, naming each file and
# line, when a file is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.in.hpp')
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run --Werror "${files[@]}"
  echo "format: ${#files[@]} files follow .clang-format"
else
  clang-format -i "${files[@]}"
fi
