#!/usr/bin/env bash
# The CI test command, in four stages, each library compiled once per
# sanitizer, both builds with clang and lld (clang compiles the test files
# in about half GCC's time, lld links in a fraction of ld's):
#  1. one build with AddressSanitizer and UndefinedBehaviorSanitizer
#     (warnings are errors) of every library, program, test binary and
#     benchmark; the benchmarks are only compiled and linked here, never run
#     (they are programs, not tests);
#  2. every test under it, one process per GoogleTest suite;
#  3. a clang build with ThreadSanitizer of the test binaries whose code
#     runs threads: the foundation, the storage system, the tables, the
#     checker and the server;
#  4. their threaded tests under it.
# Prints each stage's time and the total, and the tests that skipped with
# their reasons. Exits non-zero on any failure or sanitizer report.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# absl and libpq are baselines of benchmarks only: without one, its benchmarks
# are left out (the configure step says so) and everything else runs. The
# PostgreSQL server is a peer of the query conformance test, which skips
# (and says so) without it.
"$root/scripts/install-deps.sh" cmake ninja-build g++ clang libclang-rt-dev libgtest-dev libgmock-dev \
  libbenchmark-dev libssl-dev zlib1g-dev libsqlite3-dev lld 'libabsl-dev?' 'libpq-dev?' 'postgresql-15?'
jobs=$(nproc)
lld=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)

started=$SECONDS
stage_names=()
stage_times=()
stage_start=$SECONDS
stage_name=""
# Closes the running stage (if any) and opens the next.
stage() {
  if [ -n "$stage_name" ]; then
    stage_names+=("$stage_name")
    stage_times+=($((SECONDS - stage_start)))
  fi
  stage_name=$1
  stage_start=$SECONDS
  [ -z "$1" ] || echo "== $1"
}
clock() { printf '%2d:%02d' $(($1 / 60)) $(($1 % 60)); }
# Each test binary appends to $QV_TEST_RESULTS a "counted <passed> <failed>
# <skipped>" line per run and a "skipped <Suite.Case>: <reason>" line per
# skipped case (tests/support/QVTestMain.cpp).
results=()
# Test cases of the result files given: "P passed, F failed, S skipped".
counts() {
  cat "$@" 2>/dev/null | awk '$1 == "counted" { p += $2; f += $3; s += $4 }
    END { printf "%d passed, %d failed, %d skipped\n", p, f, s }'
}
summary() {
  local status=$?
  stage ""
  echo
  echo "Stage times ($(nproc) cores):"
  for i in "${!stage_names[@]}"; do
    echo "  $(clock "${stage_times[$i]}")  ${stage_names[$i]}"
  done
  echo "  $(clock $((SECONDS - started)))  total"
  if [ ${#results[@]} -gt 0 ] && grep -qs '^skipped ' "${results[@]}"; then
    echo "Skipped test cases, with the reason each gave:"
    grep -hs '^skipped ' "${results[@]}" | sort -u | sed 's/^skipped /  /'
  fi
  if [ "$status" -ne 0 ]; then
    echo "test.sh: failed (exit $status) in the last stage above"
  elif [ ${#results[@]} -gt 0 ]; then
    echo "Test cases, ASan+UBSan and TSan runs together:"
    echo "tests: $(counts "${results[@]}")"
  fi
}
trap summary EXIT

# Line tables (-g1) are all a sanitizer report needs for its stack; full
# debug information only made every compile and link slower.
stage "ASan+UBSan build (libraries, programs, tests, benchmarks)"
build="$root/build-test"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DQV_SANITIZE=ON -DQV_WERROR=ON "${lld[@]}" \
  -DQV_BUILD_TESTS=ON -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$build"

stage "ASan+UBSan tests (every suite)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QV_TEST_RESULTS="$build/test-results.txt"
rm -f "$QV_TEST_RESULTS"
results+=("$QV_TEST_RESULTS")
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
echo "ASan+UBSan test cases: $(counts "$QV_TEST_RESULTS")"

# The second build is kept lean: the foundation, the storage system, the
# tables, the checker and the server with their test binaries (and the
# server program its tests start), no benchmarks.
stage "TSan build (foundation, storage, tables, checker, server)"
tsan="$root/build-tsan-ci"
CC=clang CXX=clang++ cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_TSAN=ON -DQV_WERROR=ON -DQV_BUILD_TESTS=ON -DQV_BUILD_BENCH=OFF "${lld[@]}" >/dev/null
cmake --build "$tsan" --target foundation_tests storage_tests tables_tests sql_checker_tests server_tests Quernvale

stage "TSan tests (threaded suites)"
# Test children forked from a process with threads start threads of their own.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0"
export QV_TEST_RESULTS="$tsan/test-results.txt"
rm -f "$QV_TEST_RESULTS"
results+=("$QV_TEST_RESULTS")
# Each ctest entry is one suite, named after it. Foundation suites whose
# tests run threads: locks, threads, zones, logs, sockets, the secure
# channel, the page access cache and line records.
threaded='^(Threads|LineRecord|LockManager|LockManagerStress|RowLock|TableLock|SystemsLock|Zone[A-Za-z]*|Log|AllocationTrace|Sockets|Frames|OutOfBand|PeerPing|Accept|SecureChannel|SecureListener|PageAccess)$'
ctest --test-dir "$tsan" --output-on-failure -j "$jobs" --timeout 600 -L '^foundation$' -R "$threaded"
# Every open database runs a flusher thread beside its callers: all of the
# storage tests.
ctest --test-dir "$tsan" --output-on-failure -j "$jobs" --timeout 600 -L '^storage$'
# Tables and transactions share tables, locks and the database's lists
# between threads, over an open database with its flusher: all of their
# tests but two single-threaded volume suites (a million-entry index scan and
# bulk load, and a 5,000-commit roll-forward), which the first build runs.
ctest --test-dir "$tsan" --output-on-failure -j "$jobs" --timeout 600 -L '^tables$' \
  -E '^(BulkLoad|LogRecoveryTest)$'
# The privilege cache is shared by every session: the checker's tests.
ctest --test-dir "$tsan" --output-on-failure -j "$jobs" --timeout 600 -L '^sql_checker$'
# The server's accept loop, connection list, counters and stop run on
# threads of their own beside the connections' threads, and the agent
# connections beside the urgent-byte thread, clients fetching at once,
# readers whose replies wait for the log syncs of commits they read,
# clients changing tables, routines and grants beside each other,
# clients changing rows under keys, checks and foreign keys at once, and
# clients committing into one row while the server is killed.
ctest --test-dir "$tsan" --output-on-failure -j "$jobs" --timeout 600 -L '^server$' \
  -R '^(ServerRun|ServerRun/FileDecisions|ServerProgram|Reports|AgentConnection|FetchOverTheWire|DeferredReads|ConcurrentDefinitions|ConcurrentDataChanges|RollForward)$'
echo "TSan test cases: $(counts "$QV_TEST_RESULTS")"
