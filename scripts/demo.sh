#!/usr/bin/env bash
# Sets everything up, builds the tool and runs the main job: the bundled sample
# drive (resources/sample-drive.jsonl) replayed through the whole library. The
# delegate JSON of each result goes to stdout; the library's console lines and
# the summary go to stderr, and so does the output of setting up and building, so
# that stdout carries the results alone.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh >&2
cmake --preset release >/dev/null
cmake --build --preset release --target vellble_cli >&2
build/release/tools/vellble/vellble replay "$@"
