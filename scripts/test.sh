#!/usr/bin/env bash
# The CI test command. Builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (warnings are errors here) and runs every test;
# compiles the benchmarks once, in a plain release build without tests, so
# that they keep building; then builds the foundation, the storage system,
# the tables and the checker with their tests with clang and
# ThreadSanitizer and runs the tests that use threads. Exits non-zero on
# any failure or sanitizer report.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# absl is one benchmark's baseline only: without it that benchmark is left
# out (the bench configure step says so) and everything else runs.
"$root/scripts/install-deps.sh" cmake ninja-build g++ clang libclang-rt-dev libgtest-dev libgmock-dev \
  libbenchmark-dev libssl-dev zlib1g-dev libsqlite3-dev 'libabsl-dev?'
jobs=$(nproc)

# Line tables (-g1) are all a sanitizer report needs for its stack; full
# debug information only made every compile and link slower.
build="$root/build-test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DQV_SANITIZE=ON -DQV_WERROR=ON \
  -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

# Benchmarks are programs, not tests: compiled without instrumentation, never
# run here.
bench="$root/build-bench-ci"
cmake -S "$root" -B "$bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_WERROR=ON -DQV_BUILD_TESTS=OFF \
  -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$bench"

# The second build is kept lean: the foundation, the storage system, the
# tables and the checker with their test binaries, no benchmarks.
tsan="$root/build-tsan-ci"
CC=clang CXX=clang++ cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_TSAN=ON -DQV_WERROR=ON -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$tsan" --target foundation_tests storage_tests tables_tests sql_checker_tests
# Test children forked from a process with threads start threads of their own.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0"
# Foundation suites whose tests run threads: locks, threads, zones, logs,
# sockets, the secure channel and the page access cache.
threaded='^(Threads|LockManager|LockManagerStress|RowLock|TableLock|SystemsLock|Zone[A-Za-z]*|Log|AllocationTrace|Sockets|Frames|OutOfBand|PeerPing|Accept|SecureChannel|SecureListener|PageAccess)\.'
ctest --test-dir "$tsan" --output-on-failure -j "$jobs" --timeout 600 -L '^foundation$' -R "$threaded"
# Every open database runs a flusher thread beside its callers: all of the
# storage tests.
ctest --test-dir "$tsan" --output-on-failure -j "$jobs" --timeout 600 -L '^storage$'
# Tables and transactions share tables, locks and the database's lists
# between threads, over an open database with its flusher: all of their
# tests but two single-threaded volume cases (a million-entry index scan and
# bulk load, and a 5,000-commit roll-forward bound by its syncs), which the
# first build runs.
ctest --test-dir "$tsan" --output-on-failure -j "$jobs" --timeout 600 -L '^tables$' \
  -E '^(BulkLoad|LogRecoveryTest)\.'
# The privilege cache is shared by every session: the checker's tests.
ctest --test-dir "$tsan" --output-on-failure -j "$jobs" --timeout 600 -L '^sql_checker$'
