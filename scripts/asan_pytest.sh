#!/usr/bin/env bash
# Runs pytest against the Python module of a sanitizer build:
#   scripts/asan_pytest.sh BUILD_DIR [pytest arguments...]
# The interpreter itself is not instrumented, so the ASan runtime the module
# links is preloaded into it, together with libstdc++: the runtime's
# exception interceptor must find the real exception entry when the first
# C++ exception is thrown, and python does not load libstdc++ itself. Leak
# checks are off, since the interpreter keeps its own allocations to the
# end. Every report (ASan or UBSan, also from child processes the tests
# start) goes to a file of its own; any such file fails the run, since
# UBSan reports do not stop the process.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$1
shift
module=$(ls "$build"/python/quendal*.so)
runtime() { ldd "$module" | awk -v lib="$1" '$1 ~ lib { print $3 }'; }
asan=$(runtime '^libasan')
stdcxx=$(runtime '^libstdc\\+\\+')
if [ -z "$asan" ]; then
  echo "asan_pytest: $module is not linked with the ASan runtime" >&2
  exit 2
fi

reports=$(mktemp -d "${TMPDIR:-/tmp}/quendal-sanitizer-reports.XXXXXX")
status=0
LD_PRELOAD="$asan${stdcxx:+ $stdcxx}" \
  ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:log_path=$reports/ubsan" \
  PYTHONPATH="$build/python" .venv/bin/python -m pytest -q -p no:cacheprovider "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
  for f in "$reports"/*; do
    echo "== sanitizer report $f" >&2
    head -60 "$f" >&2
  done
  status=1
fi
rm -rf "$reports"
exit $status
