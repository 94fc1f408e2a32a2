#!/usr/bin/env bash
# Builds and runs every test.  Usage: scripts/test.sh [release|asan|tsan|clang]
# The tsan preset runs the threaded and multi-process tests only.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
scripts/setup-deps.sh
jobs=$(nproc)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
labels=()
case "$preset" in
  tsan) labels=(-L 'threaded|multiproc') ;;
esac
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "build/$preset" --output-on-failure -j "$jobs" "${labels[@]}"
