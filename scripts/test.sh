#!/usr/bin/env bash
# The CI test command. Builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (warnings are errors here) and runs every test;
# then builds the foundation, the storage system and their tests with clang
# and ThreadSanitizer and runs the tests that use threads. Exits non-zero on
# any failure or sanitizer report.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc)

build="$root/build-test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=ON \
  -DQV_WERROR=ON -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$build"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

# The second build is kept lean: the foundation and the storage system
# with their test binaries, no benchmarks.
tsan="$root/build-tsan-ci"
CC=clang CXX=clang++ cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_TSAN=ON -DQV_WERROR=ON -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$tsan" --target foundation_tests storage_tests
# Test children forked from a process with threads start threads of their own.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0"
# Foundation suites whose tests run threads: locks, threads, zones, logs,
# sockets, the secure channel and the page access cache.
threaded='^(Threads|LockManager|LockManagerStress|RowLock|TableLock|SystemsLock|Zone[A-Za-z]*|Log|AllocationTrace|Sockets|Frames|OutOfBand|PeerPing|Accept|SecureChannel|SecureListener|PageAccess)\.'
ctest --test-dir "$tsan" --output-on-failure -j "$jobs" --timeout 600 -L '^foundation$' -R "$threaded"
# Every open database runs a flusher thread beside its callers: all of the
# storage tests.
ctest --test-dir "$tsan" --output-on-failure -j "$jobs" --timeout 600 -L '^storage$'
