#!/usr/bin/env bash
# Sets everything up, builds the tool and runs the main job: the bundled sample
# drive (resources/sample-drive.jsonl) replayed through the whole library. The
# delegate JSON of each result goes to stdout; the library's console lines and
# the summary go to stderr.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target vellble_cli
build/release/tools/vellble/vellble replay "$@"
