#!/usr/bin/env bash
# Runs one test suite and prints its failures in full and otherwise only a
# short summary: `test_summary.sh cpp|py COMMAND...`. The runners report
# every passing test (ctest two lines each, "Start N: ..." and "k/n Test
# #N: ... Passed"; pytest a dot each), thousands of lines that bury the
# summary; those are dropped. Everything else comes through as the runner
# wrote it: a failing test's status line and its output (ctest's
# --output-on-failure, pytest's FAILURES section), skip reasons, and the
# closing summary. The exit status is the command's, so a failure still
# fails the make target.
set -uo pipefail
kind=$1
shift
case "$kind" in
  cpp)
    "$@" 2>&1 | grep --line-buffered -v -E \
      '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ +Test +#[0-9]+: .* +Passed +[0-9.]+ sec$'
    ;;
  py)
    # Only the progress lines before pytest's first "=====" section are
    # dropped, and only those that hold nothing but passes and skips; a
    # line with an F or an E shows where a failure came.
    "$@" 2>&1 | awk '/^=+ / { sections = 1 }
      !sections && /^[.s]+ *(\[ *[0-9]+%\])?$/ { next }
      { print; fflush() }'
    ;;
  *)
    echo "test_summary.sh: unknown kind '$kind' (cpp or py)" >&2
    exit 2
    ;;
esac
exit "${PIPESTATUS[0]}"
