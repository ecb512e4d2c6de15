#!/usr/bin/env bash
# Checks the rig as a test would use it: start it with a pipe on its stdin, read the
# KEY=VALUE lines, run the portal smoke check in that environment, then make sure the rig
# leaves nothing behind when its stdin closes or when it gets SIGTERM; and that a rig which
# cannot start says why and exits 77.  Prints "N passed, N failed".  Exits 77 when the rig
# cannot start at all, so a caller can skip.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
rig=$here/wayland_rig.sh
size=${SELFTEST_SIZE:-1024x768}
deadline_s=60  # generous: the machine is small and often busy

passed=0 failed=0
check() { # check NAME command...
  local name=$1; shift
  if "$@"; then echo "PASS $name"; passed=$((passed + 1)); else echo "FAIL $name"; failed=$((failed + 1)); fi
}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/wayland-selftest.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

declare -A env_of
# start_rig: starts the rig as a coprocess and reads its environment into env_of.
start_rig() {
  env_of=()
  coproc RIG { exec "$rig" --size "$size" 2>"$tmp/rig.err"; }
  # shellcheck disable=SC2153  # RIG_PID is set by coproc
  rig_pid=$RIG_PID
  local line end=$((SECONDS + deadline_s))
  while ((SECONDS < end)) && IFS= read -r -t $((end - SECONDS)) line <&"${RIG[0]}"; do
    env_of[${line%%=*}]=${line#*=}
    [ "$line" = WAYLAND_RIG_READY=1 ] && return 0
    [[ $line == WAYLAND_RIG_ERROR=* ]] && break
  done
  wait "$rig_pid"
  rig_status=$?
  return 1
}
# leftovers DIR: pids of processes still running with the rig's runtime folder.
leftovers() {
  local p state
  for p in /proc/[0-9]*; do
    grep -qzxF "XDG_RUNTIME_DIR=$1/run" "$p/environ" 2>/dev/null || continue
    state=$(awk '{print $3}' "$p/stat" 2>/dev/null)
    [ -n "$state" ] && [ "$state" != Z ] && echo "${p#/proc/}"
  done
}
gone() { # gone PID DIR: the rig exited, nothing of it runs, and its folder is removed
  local end=$((SECONDS + deadline_s))
  while kill -0 "$1" 2>/dev/null || [ -n "$(leftovers "$2")" ] || [ -e "$2" ]; do
    ((SECONDS >= end)) && { echo "  left behind: rig $1, pids $(leftovers "$2"), dir $2" >&2; return 1; }
    sleep 0.1
  done
}

# 1. Up, used through the printed environment, and down when its stdin closes.
if ! start_rig; then
  echo "wayland rig cannot start (exit $rig_status): $(grep -m1 'cannot start' "$tmp/rig.err")"
  cat "$tmp/rig.err" >&2
  exit 77
fi
for key in WAYLAND_DISPLAY XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS PIPEWIRE_RUNTIME_DIR WAYLAND_RIG_DIR; do
  check "the rig prints $key" test -n "${env_of[$key]:-}"
done
check "the Wayland socket it names exists" test -S "${env_of[XDG_RUNTIME_DIR]}/${env_of[WAYLAND_DISPLAY]}"
check "the PipeWire socket it names exists" test -S "${env_of[PIPEWIRE_RUNTIME_DIR]}/pipewire-0"
smoke_env=()
for key in "${!env_of[@]}"; do smoke_env+=("$key=${env_of[$key]}"); done
env "${smoke_env[@]}" /usr/bin/python3 "$here/portal_smoke.py" >"$tmp/smoke.log" 2>&1
smoke_status=$?
sed 's/^/  smoke: /' "$tmp/smoke.log"
check "the portal smoke check passes in the printed environment" test "$smoke_status" -eq 0
rig_dir=${env_of[WAYLAND_RIG_DIR]}
eval "exec ${RIG[1]}>&-"
check "closing the rig's stdin takes everything down" gone "$rig_pid" "$rig_dir"
wait "$rig_pid" 2>/dev/null

# 2. Down on SIGTERM.
if start_rig; then
  kill -TERM "$rig_pid"
  check "SIGTERM takes everything down" gone "$rig_pid" "${env_of[WAYLAND_RIG_DIR]}"
  wait "$rig_pid" 2>/dev/null
else
  check "the rig starts a second time" false
fi

# 3. A component that cannot start: exit 77 with the reason.
mkdir -p "$tmp/bin"
printf '#!/bin/sh\necho "no usable backend" >&2\nexit 1\n' >"$tmp/bin/mutter"
chmod +x "$tmp/bin/mutter"
PATH=$tmp/bin:$PATH "$rig" --size "$size" -- true >"$tmp/fail.out" 2>"$tmp/fail.err"
check "a rig that cannot start exits 77" test $? -eq 77
check "and says which part failed" grep -q '^WAYLAND_RIG_ERROR=mutter did not come up' "$tmp/fail.out"
check "and shows that part's log" grep -q 'no usable backend' "$tmp/fail.err"

echo "$passed passed, $failed failed"
((failed == 0))
