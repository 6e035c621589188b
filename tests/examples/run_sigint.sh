#!/bin/sh
# Runs the event loop example, presses Ctrl-C (SIGINT) once it waits for
# events, and checks that it ends by itself, promptly and cleanly: the
# pending wait cancelled, the board closed with 0, exit code 0.
#
#   run_sigint.sh PROGRAM ARGS...
set -u
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" >"$out" 2>&1 &
pid=$!

# Polls for a line of the output for up to $2 hundredths of a second.
await() {
  n=0
  while ! grep -q "$1" "$out"; do
    n=$((n + 1))
    if [ "$n" -gt "$2" ]; then
      cat "$out"
      echo "run_sigint: no line '$1' after $(($2 / 100)) s"
      kill -KILL "$pid" 2>/dev/null
      exit 1
    fi
    sleep 0.01
  done
}

await '^event 2:' 1000
start=$(date +%s%N)
kill -INT "$pid"
await 'ended by' 500
# The exit follows that line at once; a program that hangs after it is killed.
(
  sleep 5 >/dev/null 2>&1
  echo "run_sigint: still running 5 s after its last line, killed"
  kill -KILL "$pid" 2>/dev/null
) &
guard=$!
wait "$pid"
rc=$?
kill "$guard" 2>/dev/null
end=$(date +%s%N)
cat "$out"
echo "run_sigint: SIGINT to exit: $(((end - start) / 1000000)) ms, exit code $rc"
[ "$rc" -eq 0 ] || exit 1
grep -q 'ended by Ctrl-C; close 0$' "$out" || { echo "run_sigint: not ended by Ctrl-C"; exit 1; }
