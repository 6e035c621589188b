# The guest's steps, one function per topology, sourced by board-init.sh
# (ok, bad, host and $boards come from there). Each step runs the tool or a
# test program through QUILLBEAM_PLX=vfio against the modelled boards.

# A command's output in /tmp/out, its exit status in $rc.
run() {
  "$@" >/tmp/out 2>&1
  rc=$?
}

# Fails the step when the last run's output lacks the pattern.
saw() {
  if grep -qi -- "$2" /tmp/out; then ok "$1"; else
    bad "$1: no '$2' in: $(head -c 600 /tmp/out)"
  fi
}

# Waits for a condition, polling, up to $1 tenths of a second. The
# condition is evaluated here: it may name global variables only.
await() {
  n=$1
  shift
  while [ "$n" -gt 0 ]; do
    eval "$@" && return 0
    sleep 0.1
    n=$((n - 1))
  done
  return 1
}

# quillbeam list, info, regs (with an input word set from the host), config.
tool_steps() { # board-index pci-address device-id
  run quillbeam --board $1 list
  [ $rc -eq 0 ] && saw "list shows board $1" "${2#0000:}"
  run quillbeam --board $1 info
  [ $rc -eq 0 ] && ok "info on board $1" || bad "info on board $1: exit $rc: $(head -c 400 /tmp/out)"
  host input $3 0xa5c3 &&
    run quillbeam --board $1 regs && saw "regs of board $1 read the input word set from the host" "a5c3"
  run quillbeam --board $1 config
  saw "config of board $1 shows the ids" "b5 10 56 90"
}

# A wait that an event raised from the host ends. The host raises again
# while the wait has not ended, in case a raise came before the wait was
# listed.
host_wait() { # board-index device-id
  quillbeam --board $1 wait --events 0x1 --timeout 60000 >/tmp/wait 2>&1 &
  pid=$!
  await 300 'grep -q "waiting on board" /tmp/wait || ! kill -0 $pid 2>/dev/null'
  tries=0
  while kill -0 $pid 2>/dev/null && [ $tries -lt 20 ]; do
    host raise $2 0x1 || break
    await 10 '! kill -0 $pid 2>/dev/null'
    tries=$((tries + 1))
  done
  wait $pid
  rc=$?
  if [ $rc -eq 0 ] && grep -q OCCURRED /tmp/wait; then
    ok "a wait on board $1 ended by an event raised from the host"
  else
    bad "wait on board $1: exit $rc: $(cat /tmp/wait)"
  fi
}

latency() { # board-index device-id
  run board_latency $1 $2 20
  if [ $rc -eq 0 ]; then
    echo "latency $topology: $(tail -1 /tmp/out)"
    ok "wake-up latency measured on board $1"
  else
    bad "latency on board $1: exit $rc: $(tail -5 /tmp/out)"
  fi
}

# quillbeam doctor on the guest's set-up: its whole text on the console.
doctor() {
  run quillbeam doctor
  sed 's/^/guest: doctor: /' /tmp/out
  if [ $rc -eq 0 ]; then ok "quillbeam doctor finds no failing step"; else
    bad "quillbeam doctor: exit $rc"
  fi
}

first() { echo $boards | cut -d' ' -f1; }
second() { echo $boards | cut -d' ' -f2; }

steps_root() {
  doctor
  tool_steps 0 "$(first)" qb0
  host_wait 0 qb0
  latency 0 qb0
}

steps_bridge() {
  a=$(first)
  b=$(second)
  ga=$(readlink /sys/bus/pci/devices/$a/iommu_group)
  gb=$(readlink /sys/bus/pci/devices/$b/iommu_group)
  if [ -n "$b" ] && [ "$a" != "$b" ] && [ "$ga" = "$gb" ]; then
    ok "two boards behind the bridge share IOMMU group ${ga##*/}"
  else
    bad "two boards in one group: $a ($ga), $b ($gb)"
  fi
  run quillbeam list
  saw "list shows the first board" "${a#0000:}"
  saw "list shows the second board" "${b#0000:}"
  tool_steps 0 "$a" qb0
  tool_steps 1 "$b" qb1
  host_wait 0 qb0
  host_wait 1 qb1
}

steps_nomask() {
  if dmesg | grep -qi "masking broken INTx support\|INTx masking"; then :; fi
  tool_steps 0 "$(first)" qb0
  host_wait 0 qb0
  latency 0 qb0
}

steps_unmappable() {
  index=0
  packed=
  for b in $boards; do
    start=$(head -1 /sys/bus/pci/devices/$b/resource | cut -d' ' -f1)
    case $start in
    *000) ;;
    *)
      packed=$b
      break
      ;;
    esac
    index=$((index + 1))
  done
  if [ -z "$packed" ]; then
    bad "every BAR 0 sits on a page of its own: this firmware did not pack them"
    return
  fi
  ok "board $index's BAR 0 at $start shares its page, so vfio-pci will not map it"
  tool_steps $index "$packed" qb$index
  host_wait $index qb$index
  latency $index qb$index
}

# A wait that is asleep when the board goes: the kernel completes the
# removal while the application still runs and holds the board open (a
# tool shell fed from a pipe), the wait ends at once saying the board is
# gone, and a later command fails the same way.
removal_while_waiting() { # board-index how address host-id
  gone_at=/sys/bus/pci/devices/$3
  rm -f /tmp/cmds
  mkfifo /tmp/cmds
  quillbeam --board $1 shell </tmp/cmds >/tmp/gone 2>&1 &
  pid=$!
  exec 4>/tmp/cmds
  echo "wait --events 0x1 --timeout 0" >&4
  await 300 'grep -q "waiting on board" /tmp/gone || ! kill -0 $pid 2>/dev/null'
  sleep 1
  case $2 in
  sysfs) echo 1 >$gone_at/remove &
    remover=$! ;;
  unplug) host unplug $4 ;;
  esac
  if await 300 '[ ! -e $gone_at ]'; then
    if kill -0 $pid 2>/dev/null; then
      ok "$2 removal of $3 completed while the application held the board"
    else
      bad "$2 removal of $3 completed only once the application had exited: $(cat /tmp/gone)"
    fi
  else
    bad "$2 removal of $3 did not complete within 30 s"
  fi
  if await 100 'grep -qi "ENODEV\|-19" /tmp/gone'; then
    ok "the wait on the removed board ended at once, saying it is gone"
  else
    bad "the wait on the removed board was still asleep 10 s after the removal: $(cat /tmp/gone)"
  fi
  : >/tmp/gone
  echo "regs" >&4
  exec 4>&-
  if await 100 '! kill -0 $pid 2>/dev/null'; then
    wait $pid
    if grep -qi "ENODEV\|-19" /tmp/gone; then
      ok "a later command on the removed board fails the same way"
    else
      bad "a later command on the removed board: $(cat /tmp/gone)"
    fi
  else
    bad "the application did not end after its last command"
    kill -9 $pid 2>/dev/null
  fi
  [ -n "${remover:-}" ] && wait $remover
  remover=
}

steps_removal() {
  a=$(first)
  b=$(second)
  removal_while_waiting 0 sysfs $a qb0
  # The board left is now board 0.
  removal_while_waiting 0 unplug $b qb1
}

# The api suites through the real kernel's vfio-pci: the simulator's board
# controls are the host's QMP controls here (guest_controls.cpp); the cases
# listed in model-only.txt need what only the simulator or the kernel model
# can give, and run there.
steps_api() {
  for s in /suites/test_*; do
    name=${s##*/test_}
    skip=$(sed -n "s/^$name \([^ ]*\).*/\1/p" /model-only.txt | tr '\n' ':')
    "$s" --gtest_filter="-${skip%:}" >/tmp/suite 2>&1
    rc=$?
    ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran.*/\1/p' /tmp/suite)
    kept=$(echo "$skip" | tr ':' '\n' | grep -c .)
    echo "guest: api_$name: ${ran:-0} cases ran in the guest, $kept stayed on the model"
    if [ $rc -eq 0 ] && [ "${ran:-0}" -gt 0 ]; then
      ok "api_$name in the guest"
    else
      grep -v "^\[ \(RUN\|      OK\) " /tmp/suite | sed "s/^/guest: | $name: /"
      bad "api_$name in the guest: exit $rc"
    fi
  done
}
