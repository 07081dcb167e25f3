#!/usr/bin/env bash
# Runs a Windows program under Wine, as the tests and the benchmark do: wine.sh PROGRAM ARG...
# ($QUORVEL_WINE64 names another wine64 than Debian's.)
#
# Debian's wine64 has no preloader to hold the addresses Windows needs before Linux places
# anything there, and its heap starts at a random address in a range of about 1 GiB above the
# loader. About one start in 2,000 to 4,000 (measured here) the heap covers 0x7ffe0000, where
# Windows' shared user data must go: Wine then exits with status 1 before the program runs,
# saying only "failed to map the shared user data: c0000018", and nothing at all with its
# diagnostics off. Without address randomization the heap starts right above the loader, every
# run, far below that page.
wine64=${QUORVEL_WINE64:-/usr/lib/wine/wine64}
# Where the system refuses to turn randomization off (a seccomp filter can), Wine starts as it
# would without this.
if setarch "$(uname -m)" -R true 2>/dev/null; then
  exec setarch "$(uname -m)" -R "$wine64" "$@"
fi
exec "$wine64" "$@"
