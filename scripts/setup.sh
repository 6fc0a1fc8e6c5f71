#!/usr/bin/env bash
# Installs what building and testing need, and nothing that is already here:
# Debian development packages through apt-get, and the Python packages for
# tests into .venv, and with --bench the benchmarks' peers too; with
# --module (make demo) no Python package, as building and importing the
# module needs none. A warm run only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(g++ cmake ninja-build ccache zlib1g-dev libroaring-dev libssl-dev
  libcurl4-openssl-dev libhowardhinnant-date-dev libicu-dev libgtest-dev strace)
# Each Python package for tests, as "requirement:import name" where the two
# differ. moto[server] is the S3-compatible server the remote-open tests
# run on loopback.
PY_PACKAGES=(pytest numpy "moto[server]:moto")
# Peers that only the benchmarks compare against; installed by
# `scripts/setup.sh --bench` (make bench), never by make test.
BENCH_PY_PACKAGES=(shapely networkx)
if [ "${1:-}" = "--bench" ]; then
  PY_PACKAGES+=("${BENCH_PY_PACKAGES[@]}")
elif [ "${1:-}" = "--module" ]; then
  PY_PACKAGES=()
fi
# The benchmarks' peers, installed by `make bench` only: each requirement
# with the name it is imported by.
BENCH_PACKAGES=(tantivy:tantivy bm25s:bm25s rank-bm25:rank_bm25 rapidfuzz:rapidfuzz hnswlib:hnswlib faiss-cpu:faiss usearch:usearch)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  echo "setup: creating .venv"
  "$PY" -m venv .venv
fi
need=()
for p in "${PY_PACKAGES[@]}"; do
  .venv/bin/python -c "import ${p#*:}" 2>/dev/null || need+=("${p%%:*}")
done
if [ "${1:-}" = "--bench" ]; then
  for p in "${BENCH_PACKAGES[@]}"; do
    .venv/bin/python -c "import ${p#*:}" 2>/dev/null || need+=("${p%%:*}")
  done
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "setup: pip installing ${need[*]}"
  .venv/bin/python -m pip install -q "${need[@]}"
fi
