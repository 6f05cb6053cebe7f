#!/usr/bin/env bash
# Builds every program and runs the system's main job as far as it goes
# today: the SQL language layer reads a request, qvsql-run makes a new
# database and runs statements on it in-process, the server program makes a
# fresh database of its own, listens on a port and stops on SIGTERM, and the
# SQL terminal opens a session on it, creates a table over the wire, stores
# three rows in it and reads them back.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Only what this build needs: no test framework, no benchmark peers.
"$root/scripts/install-deps.sh" cmake ninja-build g++ libssl-dev zlib1g-dev
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
  -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build"

echo
echo "== The SQL language layer reads a request (qvsql-parse):"
request="SELECT name, SUM(amount) FROM sales s JOIN regions r ON s.region = r.id
 WHERE amount BETWEEN 10 AND 100 GROUP BY name LIMIT 5; COMMIT"
echo "$request"
echo
# A request the parser rejects exits 1; show its verdict either way.
printf '%s\n' "$request" | "$build/tools/qvsql-parse/qvsql-parse" || true

# Each run works on a new database of its own; the build folder is the
# installation tree (bin/, Library/, Databases/, ...).
work=$(mktemp -d "${TMPDIR:-/tmp}/quernvale-run.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo
echo "== A new database, and statements run on it in-process (qvsql-run):"
# Statement lists are separated by blank lines; the last one breaks the
# foreign key on purpose and is refused.
script='CREATE TABLE dept (id INT PRIMARY KEY, name VARCHAR(20) NOT NULL);
CREATE TABLE emp (id INT PRIMARY KEY, dept INT REFERENCES dept);
CREATE INDEX ON emp (dept); COMMIT;

INSERT INTO dept VALUES (1, '"'"'Sales'"'"'), (2, '"'"'Research'"'"');
INSERT INTO emp VALUES (10, 1), (11, 1), (12, 2); COMMIT;

SELECT d.name, COUNT(*) FROM dept d JOIN emp e ON e.dept = d.id GROUP BY d.name ORDER BY d.name;

INSERT INTO emp VALUES (13, 3);'
echo "$script"
echo
printf '%s\n' "$script" | "$build/tools/qvsql-run/qvsql-run" --root="$build" "$work/demo.qv" || true

echo
echo "== The server makes a fresh database, listens and stops on SIGTERM (Quernvale):"
# Without a daemon the port is given; a port another program holds makes the
# server end at once, and another is tried.
started=0
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 10000))
  "$build/bin/Quernvale" -qvexec=no -port="$port" -tlog=no "$work/sales" >"$work/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 100); do
    if grep -q "Listening on port" "$work/server.out"; then started=1; break; fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ "$started" = 1 ] && break
  wait "$server_pid" 2>/dev/null || true
  server_pid=
done
if [ "$started" != 1 ]; then
  cat "$work/server.out"
  echo "The server did not start" >&2
  exit 1
fi
echo
echo "== The SQL terminal connects to it by port, stores three rows and reads them back (Quillterm):"
cat >"$work/session.sql" <<SQL
CONNECT TO $port USER _SYSTEM;
CREATE TABLE sales (id INT PRIMARY KEY, region VARCHAR(20) NOT NULL, amount NUMERIC(12,2));
INSERT INTO sales VALUES (1, 'North', 120.50);
INSERT INTO sales VALUES (2, 'South', 80.25);
INSERT INTO sales VALUES (3, 'East', NULL);
SELECT id, region, amount FROM sales;
DISCONNECT ALL;
SQL
terminal_status=0
"$build/bin/Quillterm" "$work/session.sql" || terminal_status=$?
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
cat "$work/server.out"
if [ "$status" != 0 ]; then
  echo "The server ended with status $status" >&2
  exit 1
fi
if [ "$terminal_status" != 0 ]; then
  echo "The terminal ended with status $terminal_status" >&2
  exit 1
fi

echo
echo "Programs built (nothing is installed; the build folder is the installation tree):"
for program in "$build"/bin/* "$build"/tools/*/*; do
  [ -f "$program" ] && [ -x "$program" ] && echo "  $program"
done
echo "Serve a database by hand (made when missing): $build/bin/Quernvale -qvexec=no -port=<port> <database path>"
echo "(a name without a folder means $build/Databases/<name>.qv; stop the server with SIGTERM or Ctrl-C)."
echo "Then connect to it: $build/bin/Quillterm, and type CONNECT TO <port> USER _SYSTEM;"
