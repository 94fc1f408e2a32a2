#!/usr/bin/env bash
# The device collectives (all-reduce, all-gather, reduce-scatter, all-to-all, broadcast at
# 8 B, 1 MiB and 64 MiB, 4 processes) of this library (device_bench --peers) against Open
# MPI and MPICH (peers_dev_bench), run alternately ROUNDS times (default 3), with memcpy
# of 64 MiB in the same runs; prints the median of each figure and a table of operation,
# size, ours, the best peer and the ratio.  Sizes as peers_dev_bench.c explains them.
#   [taskset -c CORES] bench/peers/run_peers_dev.sh [build dir, default build/release]
# One server (shared memory) always; TWO=1 adds 2 + 2 processes on two simulated servers
# (TCP between them) against Open MPI over TCP only.  Every process inherits the
# caller's cores, so pin the script to take every side's figures on the same cores.
# A run that takes longer than LIMIT seconds (default 900) is cut short: busy-polling peers
# on more processes than free cores can take minutes per figure on a loaded machine.
# PELK_BENCH_DEVMEM=1 gives our side buffers of device memory (orlaMalloc), as a device
# collective's caller passes them; the peers always time host memory.
# FIGURES=file prints the table of the raw figures of an earlier run instead of running.
# Needs scripts/setup-peers.sh first.  Goals: 8 B within 3x of the best peer, 1 MiB and
# 64 MiB at or above it, 64 MiB all-reduce bus bandwidth at least 0.5x memcpy.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
rounds=${ROUNDS:-3}
out=$(mktemp -d /tmp/pelk-peers-dev.XXXXXX)
if [ -n "${FIGURES:-}" ]; then
  cp "$FIGURES" "$out/figures"
  rounds=0
fi
ours="$build/bench/device/device_bench"
lim=(timeout "${LIMIT:-900}")
peers=()
for p in openmpi mpich; do
  [ -x "$build/bench/peers/peers_dev_bench_$p" ] && peers+=("$p")
done
for r in $(seq "$rounds"); do
  "${lim[@]}" "$ours" --peers 2>/dev/null | sed 's/^/ours /' >>"$out/figures" || true
  if [ "${TWO:-0}" = 1 ]; then
    "${lim[@]}" "$ours" --peers --servers 2 2>/dev/null | grep -v '^memcpy' | sed 's/^/ours-2srv /' \
      >>"$out/figures" || true
  fi
  for p in "${peers[@]}"; do
    if [ "$p" = openmpi ]; then
      "${lim[@]}" mpirun.openmpi --oversubscribe --allow-run-as-root --bind-to none -np 4 \
        "$build/bench/peers/peers_dev_bench_openmpi" | sed 's/^/openmpi /' >>"$out/figures" || true
      if [ "${TWO:-0}" = 1 ]; then
        "${lim[@]}" mpirun.openmpi --oversubscribe --allow-run-as-root --bind-to none \
          --mca btl tcp,self \
          -np 4 "$build/bench/peers/peers_dev_bench_openmpi" |
          sed 's/^/openmpi-tcp /' >>"$out/figures" || true
      fi
    else
      "${lim[@]}" mpirun.mpich -np 4 "$build/bench/peers/peers_dev_bench_mpich" | sed 's/^/mpich /' \
        >>"$out/figures" || true
    fi
  done
done
python3 - "$out/figures" <<'PY'
import sys, statistics, collections
fig = collections.defaultdict(list)
for line in open(sys.argv[1]):
    f = line.split()
    if len(f) < 6:
        continue
    who, op, ranks, size, us, gbps = f[:6]
    fig[(who, op, int(size))].append((float(us), float(gbps)))
med = {k: (statistics.median(u for u, _ in v), statistics.median(g for _, g in v), len(v))
       for k, v in fig.items()}
print("medians of %d alternating rounds, 4 processes (us per op, bus GB/s)"
      % max((v[2] for v in med.values()), default=0))
mem = med.get(("ours", "memcpy", 0))
print("memcpy 64 MiB, same runs: %.2f GB/s" % (mem[1] if mem else 0))
def table(title, us, them):
    print("\n" + title)
    print("%-15s %9s | %10s %8s | %-8s %10s %8s | %7s" % (
        "operation", "size", "ours us", "GB/s", "best", "peer us", "GB/s", "ratio"))
    for op in ("all-reduce", "all-gather", "reduce-scatter", "all-to-all", "broadcast"):
        for b in (8, 1 << 20, 64 << 20):
            o = med.get((us, op, b))
            got = [(med[(p, op, b)], p) for p in them if (p, op, b) in med]
            if o is None:
                continue
            if not got:
                print("%-15s %9d | %10.1f %8.2f | %-8s" % (op, b, o[0], o[1], "-"))
                continue
            best, who = min(got)
            print("%-15s %9d | %10.1f %8.2f | %-8s %10.1f %8.2f | %7.2f" % (
                op, b, o[0], o[1], who, best[0], best[1], best[0] / o[0]))
table("one server (shared memory)", "ours", ("openmpi", "mpich"))
if any(k[0] == "ours-2srv" for k in med):
    table("two servers, 2 + 2 (TCP across; Open MPI over TCP only)", "ours-2srv", ("openmpi-tcp",))
print("(ratio: the best peer's time / ours; at or above 1 we are as fast or faster)")
ar = med.get(("ours", "all-reduce", 64 << 20))
if ar and mem:
    print("64 MiB all-reduce bus bandwidth / memcpy: %.2f" % (ar[1] / mem[1]))
PY
echo "raw figures: $out/figures"
