#!/usr/bin/env bash
# Builds the library and runs the demonstration jobs (several processes on loopback):
# the CPU communicator's collectives and an embedding-service job of two parameter
# servers and four workers (examples/*/pelk_demo_*).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
ran=0
for demo in build/release/examples/*/pelk_demo_*; do
  [ -x "$demo" ] || continue
  echo "== $(basename "$demo")"
  "$demo"
  ran=1
done
[ "$ran" = 1 ] || echo "no demonstration built"
