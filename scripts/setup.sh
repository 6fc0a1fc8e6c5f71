#!/usr/bin/env bash
# Installs what building and testing need, and nothing that is already here:
# Debian development packages through apt-get, and the Python packages for
# tests into .venv, with --bench the benchmarks' peers too, with --fuzz
# the compiler of the coverage-guided fuzz build, and with --module (make
# demo) no Python package, as building and importing the module needs
# none; with CXX naming a clang (clang++, clang++-19), that compiler. A warm
# run only checks and returns.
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

# Installs those of the given Debian packages that are missing; fails when
# apt cannot install them.
install_debs() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "setup: installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}
install_debs "${DEB_PACKAGES[@]}"

# A build with clang (`CXX=clang++ make test BUILD=build-clang`, or
# CXX=clang++-19): Debian's package of the compiler CXX names, when that
# compiler is missing.
case "${CXX:-}" in
  clang++) command -v clang++ >/dev/null || install_debs clang ;;
  clang++-[0-9]*) command -v "$CXX" >/dev/null || install_debs "clang-${CXX#clang++-}" ;;
esac

# `make fuzz` runs the fuzz targets under libFuzzer, which Debian's clang
# provides with its runtime; `scripts/setup.sh --fuzz` installs them when
# apt has them, and the fuzz run falls back to the seeded driver when not.
FUZZ_DEB_PACKAGES=(clang-19 libclang-rt-19-dev)
if [ "${1:-}" = "--fuzz" ]; then
  install_debs "${FUZZ_DEB_PACKAGES[@]}" ||
    echo "setup: ${FUZZ_DEB_PACKAGES[*]} not installed; make fuzz uses the seeded driver"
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
