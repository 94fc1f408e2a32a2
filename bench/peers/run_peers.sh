#!/usr/bin/env bash
# Runs this library's CPU benchmark and the peers' (Open MPI, MPICH) alternately, ROUNDS
# times (default 3), and prints the median of each figure and the ratios.  The machine
# is shared: single runs are noisy, medians of alternating runs are what to compare.
#   bench/peers/run_peers.sh [build dir, default build/release]
# Needs scripts/setup-peers.sh first.  Goals: broadcast/gather 8 B, 1 MiB, 64 MiB on one
# simulated server (shared memory) for 2, 4, 8 processes; the 8-byte round trip; and
# across two simulated servers (TCP between them) against Open MPI over TCP only.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
rounds=${ROUNDS:-3}
out=$(mktemp -d /tmp/pelk-peers.XXXXXX)
ours="$build/bench/cpu/cpu_bench"
peers=()
for p in openmpi mpich; do
  [ -x "$build/bench/peers/peers_bench_$p" ] && peers+=("$p")
done
run_peer() {  # name mpirun-args...
  local name=$1; shift
  for n in 2 4 8; do
    "$@" -np "$n" "$build/bench/peers/peers_bench_${name%%-*}" | sed "s/^/$name /" || true
  done
}
for r in $(seq "$rounds"); do
  "$ours" --goals --servers 1 --benchmark_filter='Broadcast|Gather|SendReceive|Memcpy|RawTcp|Idle' \
    2>/dev/null | awk '$1=="broadcast"||$1=="gather"{print "ours", $1, $2, $3, $4, $5}
      $1=="send/recv" && /shm/ {print "ours roundtrip", $2, $3, $4, $5}
      /^Fabric limits/ {for(i=1;i<=NF;i++) if($i=="memcpy") print "ours memcpy 1 0 0", $(i+1)}
      $1=="idle" {gsub("%","",$4); print "ours idle", $2, 0, $4, 0}' >>"$out/figures"
  "$ours" --goals --servers 2 --benchmark_filter='Broadcast/ranks:4/bytes:67108864|Gather/ranks:4/bytes:67108864' \
    2>/dev/null | awk '$1=="broadcast"||$1=="gather"{print "ours-2srv", $1, $2, $3, $4, $5}' >>"$out/figures"
  for p in "${peers[@]}"; do
    if [ "$p" = openmpi ]; then
      run_peer openmpi mpirun.openmpi --oversubscribe --allow-run-as-root --bind-to none >>"$out/figures"
      mpirun.openmpi --oversubscribe --allow-run-as-root --bind-to none --mca btl tcp,self -np 4 \
        "$build/bench/peers/peers_bench_openmpi" 67108864 | sed 's/^/openmpi-tcp /' >>"$out/figures" || true
    else
      run_peer mpich mpirun.mpich >>"$out/figures"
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
    fig[(who, op, int(ranks), int(size))].append((float(us), float(gbps)))
med = {k: (statistics.median(u for u, _ in v), statistics.median(g for _, g in v), len(v))
       for k, v in fig.items()}
def get(who, op, n, b):
    return med.get((who, op, n, b))
print("medians of %s alternating rounds (us per op, bus GB/s)" % max((v[2] for v in med.values()), default=0))
mem = get("ours", "memcpy", 1, 0)
print("memcpy 64 MiB, same runs: %.2f GB/s" % (mem[1] if mem else 0))
print("%-10s %5s %9s | %10s %8s | %10s %8s | %10s %8s | %7s %7s" % (
    "op", "ranks", "bytes", "ours us", "GB/s", "ompi us", "GB/s", "mpich us", "GB/s", "x ompi", "x mpich"))
for op in ("broadcast", "gather", "roundtrip"):
    for n in (2, 4, 8):
        for b in (8, 1 << 20, 64 << 20):
            o = get("ours", op, n, b)
            if o is None:
                continue
            om = get("openmpi", op, n, b); mp = get("mpich", op, n, b)
            r = lambda p: ("%7.2f" % (p[0] / o[0])) if p else "     - "
            print("%-10s %5d %9d | %10.1f %8.2f | %10s %8s | %10s %8s | %s %s" % (
                op, n, b, o[0], o[1],
                "%.1f" % om[0] if om else "-", "%.2f" % om[1] if om else "-",
                "%.1f" % mp[0] if mp else "-", "%.2f" % mp[1] if mp else "-", r(om), r(mp)))
print("(x peer: the peer's time / ours; above 1 we are faster)")
for op in ("broadcast", "gather"):
    o = get("ours-2srv", op, 4, 64 << 20); t = get("openmpi-tcp", op, 4, 64 << 20)
    if o and t:
        print("two servers, TCP between, %s 64 MiB x4: ours %.2f GB/s, Open MPI tcp %.2f GB/s, ratio %.2f"
              % (op, o[1], t[1], o[1] / t[1]))
for n in (2, 4, 8):
    i = get("ours", "idle", n, 0)
    if i:
        print("idle world of %d: busiest process %.1f%% of a core" % (n, i[0]))
PY
echo "raw figures: $out/figures"
