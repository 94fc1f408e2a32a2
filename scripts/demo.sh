#!/usr/bin/env bash
# Builds the library, the platform stand-ins and the demonstration programs (no tests,
# no benchmarks: scripts/test.sh builds those), then runs the demonstration jobs (several
# processes on loopback): the CPU communicator's collectives, the device collectives, an
# embedding-service job of two parameter servers and four workers that push updates and
# look up rows over emulated RoCE, then the same job's lookups from host-rank workers
# over TCP, and one-sided put and get over IPC and emulated RDMA
# (examples/*/pelk_demo_*).  Each demonstration checks every byte it moves and ends with
# exit code 0 only when all were right; the last lines name each road that did.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target pelk_demos
declare -A road=(
  [pelk_demo_cpu]="CPU collectives (broadcast, gather, send/receive between host ranks)"
  [pelk_demo_dev]="device collectives (all-reduce to send/receive, world, pairs, graph mode)"
  [pelk_demo_es]="embedding service (updates and lookups over emulated RoCE)"
  [pelk_demo_onesided]="one-sided memory (put and get over IPC and emulated RDMA)"
)
checked=()
ran=0
for demo in build/release/examples/*/pelk_demo_*; do
  [ -x "$demo" ] || continue
  name=$(basename "$demo")
  echo "== $name"
  "$demo"
  checked+=("${road[$name]:-$name}")
  ran=1
  if [ "$name" = pelk_demo_es ]; then
    echo "== $name --road host"
    "$demo" --road host
    checked+=("embedding service (lookups of host-rank workers over TCP)")
  fi
done
[ "$ran" = 1 ] || echo "no demonstration built"
echo
for line in "${checked[@]}"; do
  echo "checked every byte: $line"
done
