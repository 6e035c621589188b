#!/bin/sh
# Runs a program of the Windows build under Wine, in the build folder's prefix:
#   wine-run.sh PREFIX WINE PROGRAM [ARGS...]
#
# Wine's first start of a session (its server and system processes) must not
# be raced: programs started at the same moment on a cold server can hang for
# good, as a parallel ctest run does. So each start first brings the session
# up with a no-op program, one start at a time, under a lock; the program
# itself then runs in parallel with the others.
set -eu
prefix=$1
wine=$2
shift 2
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$prefix"
(
  flock 9
  # (The lock must not pass to the server and system processes this starts.)
  "$wine" cmd.exe /c exit 0 >/dev/null 2>&1 </dev/null 9>&-
) 9>"$prefix/.session-lock"
exec "$wine" "$@"
