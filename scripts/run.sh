#!/usr/bin/env bash
# Builds every program and runs the system's main job. The database server
# and the SQL terminal come with later subsystems; until then the main job
# is the SQL language layer reading a request.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Only what this build needs: no test framework, no benchmark peers.
"$root/scripts/install-deps.sh" cmake ninja-build g++ libssl-dev zlib1g-dev
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
  -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build"
parse="$root/build/tools/qvsql-parse/qvsql-parse"
echo "No database server runs yet: the server and the SQL terminal come with later subsystems."
echo "The SQL language layer reads a sample request (qvsql-parse):"
echo
request="SELECT name, SUM(amount) FROM sales s JOIN regions r ON s.region = r.id
 WHERE amount BETWEEN 10 AND 100 GROUP BY name LIMIT 5; COMMIT"
echo "$request"
echo
# A request the parser rejects exits 1; show its verdict either way.
printf '%s\n' "$request" | "$parse" || true
echo
echo "Programs built (nothing is installed):"
# Each tools/<program>/ folder builds build/tools/<program>/<program>.
for dir in "$root"/tools/*/; do
  program="$root/build/tools/$(basename "$dir")/$(basename "$dir")"
  [ ! -x "$program" ] || echo "  $program"
done
