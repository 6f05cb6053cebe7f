#!/usr/bin/env bash
# Builds every program and runs the system's main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build"
echo "Built the foundation runtime library (build/foundation/libfoundation.a)."
echo "No program runs yet: the database server and the SQL terminal come with later subsystems."
