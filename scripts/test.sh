#!/usr/bin/env bash
# Builds and runs every test.
# Usage: scripts/test.sh [--build-only|--no-build] [release|asan|tsan|clang]
# release is built by GCC; asan and tsan by clang with its thread-safety analysis
# (-Wthread-safety -Werror=thread-safety).  The tsan preset builds and runs the threaded
# and multi-process tests only; the clang preset builds just the system and platform
# libraries with that analysis and has no tests.
set -euo pipefail
cd "$(dirname "$0")/.."
build=1
run=1
case "${1:-}" in
  --build-only) run=0; shift ;;
  --no-build) build=0; shift ;;
esac
preset=${1:-release}
jobs=$(nproc)
if [ "$build" = 1 ]; then
  scripts/setup-deps.sh
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
fi
[ "$run" = 1 ] || exit 0
[ "$preset" = clang ] && exit 0
labels=()
case "$preset" in
  tsan) labels=(-L 'threaded|multiproc') ;;
  # The exact exported-symbol list is that of the shipped (GCC release) library, checked
  # by the release run: clang at -O1 inlines some exported template instances and
  # UBSan's function check adds type-information symbols.
  asan) labels=(-E '^LibraryExports\.ExactlyTheAllowList$') ;;
esac
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# Under the thread sanitizer the multi-process tests spend most of their time waiting on
# one another (each holds two job slots): twice as many jobs as cores keeps the cores busy.
[ "$preset" = tsan ] && jobs=$((jobs * 2))
ctest --test-dir "build/$preset" --output-on-failure -j "$jobs" "${labels[@]}"
