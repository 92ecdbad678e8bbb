#!/bin/sh
# Makes the tool's man pages (help2man over each command's --help) and its
# shell completion scripts (from the tool's own option definitions).
#   make_docs.sh VELLBLE OUTDIR VERSION
set -eu
tool=$1 out=$2 version=$3
mkdir -p "$out/man1"
"$tool" completion bash > "$out/vellble.bash"
"$tool" completion zsh > "$out/_vellble"
help2man -N --version-string="$version" \
  -n "receive, decode and replay freeway roadside-unit broadcasts" \
  -o "$out/man1/vellble.1" "$tool"
for command in $("$tool" completion commands); do
  summary=$("$tool" "$command" --help | sed -n '1{s/\.$//;p;}')
  help2man -N --version-string="$version" -n "$summary" \
    -o "$out/man1/vellble-$command.1" "$tool $command"
done
