#!/usr/bin/env bash
# Runs a Windows program under Wine for the cross build's tests: wine-run.sh WINE PROGRAM ARG...,
# WINE being the command that starts Wine (scripts/wine.sh).
# Wine's own diagnostics are off in the tests, so a program that Wine fails to start, or that
# ends on a Windows exception, would leave no word of why. This says how it ended when that was
# a failure: the exit status, the Windows status it stands for, and how long the run took.
wine=${1:?}
shift
started=$(date +%s%N)
"$wine" "$@"
status=$?
if [ "$status" -ne 0 ]; then
  elapsed=$((($(date +%s%N) - started) / 1000000))
  printf 'wine-run: %s ended with status %d (a Windows status ending in 0x%02X) after %d ms\n' \
    "${1:-}" "$status" "$status" "$elapsed" >&2
fi
exit "$status"
