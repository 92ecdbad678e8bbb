#!/usr/bin/env bash
# Sets everything up, builds the tool and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target vellble_cli
# Until recorded drives can be replayed, the main job judges the direction of
# travel for a sample sequence of roadside units.
build/release/tools/vellble/vellble direction 16 18 184 999 2 2 2
