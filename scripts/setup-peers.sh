#!/usr/bin/env bash
# Installs the peers the benchmarks compare with: Open MPI and MPICH from Debian
# (openmpi-bin, libopenmpi-dev, mpich, and libmpich-dev for MPICH's headers).  Both stay
# installed side by side; bench/peers builds with mpicc.openmpi and mpicc.mpich and
# bench/peers/run_peers.sh runs each with its own mpirun.
set -euo pipefail
need=()
for p in openmpi-bin libopenmpi-dev mpich libmpich-dev; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
command -v mpicc.openmpi && command -v mpicc.mpich
