#!/usr/bin/env bash
# Builds the library, the platform stand-ins and the demonstration programs (no tests,
# no benchmarks: scripts/test.sh builds those), then runs the demonstration jobs (several
# processes on loopback): the CPU communicator's collectives, and an embedding-service job
# of two parameter servers and four workers that push updates and look up rows over
# emulated RoCE, then the same job's lookups from host-rank workers over TCP
# (examples/*/pelk_demo_*).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target pelk_demos
ran=0
for demo in build/release/examples/*/pelk_demo_*; do
  [ -x "$demo" ] || continue
  echo "== $(basename "$demo")"
  "$demo"
  ran=1
done
[ "$ran" = 1 ] || echo "no demonstration built"
es=build/release/examples/es_demo/pelk_demo_es
if [ -x "$es" ]; then
  echo "== $(basename "$es") --road host"
  "$es" --road host
fi
