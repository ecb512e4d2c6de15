#!/usr/bin/env bash
# A private headless GNOME-Wayland desktop for tests: its own session bus, mutter with one
# virtual monitor, PipeWire + WirePlumber, xdg-desktop-portal with the GNOME backend, and a
# helper that answers the portal's consent dialog.  See README.md beside this file.
#
#   wayland_rig.sh [options]              start, print the environment, stay up until
#                                         SIGTERM/SIGINT/SIGHUP (or EOF when stdin is a pipe)
#   wayland_rig.sh [options] -- CMD ARG.. start, run CMD in that environment, tear down,
#                                         exit with CMD's status
# Options:
#   --size WxH          virtual monitor size (default 1280x720)
#   --dir DIR           state folder (default: a new one under ${TMPDIR:-/tmp}); removed on exit
#   --xkb L[:V[:O]]     keyboard layout, variant, options for mutter (default us:altgr-intl)
#   --no-approver       leave the portal's dialog unanswered
#   --deny-input        answer the dialog but leave "Allow remote interaction" off
#   --cancel-dialog     answer the dialog with Cancel
#   --no-unshare        do not move into a network namespace of our own
#   --timeout S         how long each start step may take (default 30)
#
# Output on stdout, one KEY=VALUE a line (the value is the rest of the line, unquoted),
# ending with WAYLAND_RIG_READY=1; the same lines are written to $WAYLAND_RIG_DIR/env.
# When the rig cannot start it prints WAYLAND_RIG_ERROR=<reason> on stdout, the reason and
# the failing component's log on stderr, and exits 77 so that callers can skip.
set -uo pipefail

readonly RIG_CANNOT_START=77
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Debian's interpreter: python3-gi is installed for it, not for other pythons on PATH.
py=/usr/bin/python3

size=1280x720 dir='' xkb=us:altgr-intl approver=1 approver_opt='' use_unshare=1 step_timeout=30
while (($#)); do
  case "$1" in
    --size) size=${2:?}; shift 2 ;;
    --dir) dir=${2:?}; shift 2 ;;
    --xkb) xkb=${2:?}; shift 2 ;;
    --no-approver) approver=; shift ;;
    --deny-input | --cancel-dialog) approver_opt=$1; shift ;;
    --no-unshare) use_unshare=; shift ;;
    --timeout) step_timeout=${2:?}; shift 2 ;;
    --) shift; break ;;
    -h | --help) sed -n '2,/^[^#]/{/^#/p}' "$0"; exit 0 ;;
    *) echo "wayland-rig: unknown option '$1'" >&2; exit 2 ;;
  esac
done

cannot_start() {
  echo "WAYLAND_RIG_ERROR=$1"
  echo "wayland-rig: cannot start: $1" >&2
  if [ -n "${2:-}" ] && [ -s "$2" ]; then
    echo "---- last lines of $2" >&2; tail -n 20 "$2" >&2
  fi
  exit "$RIG_CANNOT_START"
}

[[ $size =~ ^[0-9]+x[0-9]+$ ]] || { echo "wayland-rig: --size wants WxH, got '$size'" >&2; exit 2; }
for tool in mutter pipewire wireplumber dbus-daemon dbus-update-activation-environment gdbus \
            /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-gnome "$py"; do
  command -v "$tool" >/dev/null 2>&1 || cannot_start "$tool is not installed (run scripts/install-deps)"
done
if [ -n "$approver" ]; then
  "$py" -c 'import gi; gi.require_version("Atspi", "2.0"); from gi.repository import Atspi' 2>/dev/null ||
    cannot_start "python3-gi with Atspi is not installed (run scripts/install-deps)"
fi

# Nothing here needs the network, and the desktop stack may look for it: keep it to a
# namespace with only a loopback.  exec keeps our pid, so the caller's signals still reach us;
# every socket the caller uses is a path in the file system, which the namespace does not hide.
if [ -n "$use_unshare" ] && [ -z "${WAYLAND_RIG_UNSHARED:-}" ]; then
  command -v unshare >/dev/null || cannot_start "unshare is not installed"
  if unshare -n true 2>/dev/null; then
    args=(--size "$size" --xkb "$xkb" --timeout "$step_timeout")
    [ -n "$dir" ] && args+=(--dir "$dir")
    [ -z "$approver" ] && args+=(--no-approver)
    [ -n "$approver_opt" ] && args+=("$approver_opt")
    WAYLAND_RIG_UNSHARED=1 exec unshare -n -- "$0" "${args[@]}" ${1+--} "$@"
  fi
  cannot_start "cannot create a network namespace (unshare -n); pass --no-unshare to run without"
fi

if [ -z "$dir" ]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/wayland-rig.XXXXXX") || cannot_start "cannot create a state folder"
else
  mkdir -p "$dir" || cannot_start "cannot create $dir"
fi
dir=$(cd "$dir" && pwd)
run=$dir/run
mkdir -p "$run" "$dir/home" "$dir/log" && chmod 700 "$run"

# Every process of the rig, D-Bus-activated ones included (they inherit the bus daemon's
# environment), carries this id; teardown finds them by it rather than by name.
rig_id=$$.$(date +%s%N)
export WAYLAND_RIG_ID=$rig_id

own_pids() {
  local p
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    [ "$p" = $$ ] && continue
    grep -qzxF "WAYLAND_RIG_ID=$rig_id" "/proc/$p/environ" 2>/dev/null || continue
    # Zombies keep their environment until reaped, but cannot be signalled any further.
    [ "$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null)" = Z ] && continue
    echo "$p"
  done
}

torn_down=
teardown() {
  [ -n "$torn_down" ] && return; torn_down=1
  local pids end
  mapfile -t pids < <(own_pids)
  ((${#pids[@]})) && kill -TERM "${pids[@]}" 2>/dev/null
  end=$((SECONDS + 5))
  while ((${#pids[@]})) && ((SECONDS < end)); do
    sleep 0.1; mapfile -t pids < <(own_pids)
  done
  if ((${#pids[@]})); then
    echo "wayland-rig: killing what ignored SIGTERM: ${pids[*]}" >&2
    kill -KILL "${pids[@]}" 2>/dev/null
  fi
  # The document portal mounts a FUSE file system under the runtime folder.
  if mountpoint -q "$run/doc" 2>/dev/null; then fusermount3 -u "$run/doc" 2>/dev/null || umount -l "$run/doc"; fi
  [ -n "${WAYLAND_RIG_KEEP:-}" ] || rm -rf "$dir"
}
trap teardown EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

# wait_until SECONDS command...: poll a condition, not a fixed sleep.
wait_until() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do ((SECONDS >= end)) && return 1; sleep 0.1; done
}
# wait_up NAME SECONDS command...: like wait_until, but give up as soon as NAME has exited.
wait_up() {
  local name=$1 end=$((SECONDS + $2)); shift 2
  until "$@"; do
    running "$name" || return 1
    ((SECONDS >= end)) && return 1
    sleep 0.1
  done
}
spawn() { # spawn NAME command...: background, logged, pid in $dir/NAME.pid
  local name=$1; shift
  "$@" >"$dir/log/$name.log" 2>&1 </dev/null &
  echo $! >"$dir/$name.pid"
}
running() { # an exited child counts as gone even before it is reaped
  local state
  state=$(awk '{print $3}' "/proc/$(cat "$dir/$1.pid")/stat" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ]
}
ms() { echo $(( ($(date +%s%N) - t0) / 1000000 )); }

export XDG_RUNTIME_DIR=$run
export DBUS_SESSION_BUS_ADDRESS=unix:path=$run/bus
export WAYLAND_DISPLAY=wayland-rig
export PIPEWIRE_RUNTIME_DIR=$run
export XDG_CURRENT_DESKTOP=GNOME
export XDG_SESSION_TYPE=wayland
export XDG_SESSION_DESKTOP=gnome
# dconf and the portal's permission store write under HOME; keep them in the rig.
export HOME=$dir/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share
export XDG_CACHE_HOME=$HOME/.cache XDG_STATE_HOME=$HOME/.local/state
export GDK_BACKEND=wayland
unset DISPLAY WAYLAND_SOCKET
# GTK's accessibility bridge must stay on: the approver finds the dialog through it.
unset NO_AT_BRIDGE
system_bus=unix:path=$run/system_bus
t0=$(date +%s%N)

# 1. The session bus.  The activation environment must hold WAYLAND_DISPLAY before anything
#    activates the portal: a GNOME backend started without it exits, and the frontend then
#    lives on without ScreenCast and RemoteDesktop.
spawn dbus dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS"
wait_up dbus "$step_timeout" test -S "$run/bus" || cannot_start "the session bus did not come up" "$dir/log/dbus.log"
dbus-update-activation-environment XDG_RUNTIME_DIR WAYLAND_DISPLAY PIPEWIRE_RUNTIME_DIR \
  XDG_CURRENT_DESKTOP XDG_SESSION_TYPE XDG_SESSION_DESKTOP HOME XDG_CONFIG_HOME XDG_DATA_HOME \
  XDG_CACHE_HOME XDG_STATE_HOME GDK_BACKEND WAYLAND_RIG_ID ||
  cannot_start "cannot set the bus's activation environment"

# 2. A private stand-in for the system bus with org.freedesktop.locale1: without gnome-shell,
#    mutter takes its keymap only from there, so this is how the layout is chosen.
spawn system_bus dbus-daemon --session --nofork --nopidfile --address="$system_bus"
wait_up system_bus "$step_timeout" test -S "$run/system_bus" || cannot_start "the private system bus did not come up" "$dir/log/system_bus.log"
IFS=: read -r xkb_layout xkb_variant xkb_options <<<"$xkb"
DBUS_SYSTEM_BUS_ADDRESS=$system_bus spawn locale1 "$py" "$here/locale1_stub.py" \
  "${xkb_layout:-us}" "${xkb_variant:-}" "${xkb_options:-}"
wait_up locale1 "$step_timeout" grep -q '^locale1 ready' "$dir/log/locale1.log" ||
  cannot_start "the locale1 stand-in did not come up" "$dir/log/locale1.log"

# 3. PipeWire, then WirePlumber (without a session manager no stream gets linked).
spawn pipewire pipewire
wait_up pipewire "$step_timeout" test -S "$run/pipewire-0" || cannot_start "pipewire did not come up" "$dir/log/pipewire.log"
spawn wireplumber wireplumber
t_pw=$(ms)

# 4. mutter: native backend without a GPU, one virtual monitor; --no-x11 since Xwayland
#    cannot start here (and is not wanted).
DBUS_SYSTEM_BUS_ADDRESS=$system_bus spawn mutter mutter --headless --wayland --no-x11 \
  --wayland-display="$WAYLAND_DISPLAY" --virtual-monitor "$size"
wait_up mutter "$step_timeout" test -S "$run/$WAYLAND_DISPLAY" || cannot_start "mutter did not come up" "$dir/log/mutter.log"
for name in org.gnome.Mutter.ScreenCast org.gnome.Mutter.RemoteDesktop; do
  gdbus wait --session --timeout "$step_timeout" "$name" || cannot_start "mutter did not own $name" "$dir/log/mutter.log"
done
running wireplumber || cannot_start "wireplumber exited" "$dir/log/wireplumber.log"
t_mutter=$(ms)

# 5. The portal, by D-Bus activation now that mutter is there; asking for a property makes
#    the frontend load its backends, so the first test does not pay for it.
portal_has() {
  gdbus call --session -d org.freedesktop.portal.Desktop -o /org/freedesktop/portal/desktop \
    -m org.freedesktop.DBus.Properties.Get "org.freedesktop.portal.$1" version >/dev/null 2>&1
}
# D-Bus-activated services log into the bus daemon's output.
portal_log=$dir/log/dbus.log
wait_until "$step_timeout" portal_has RemoteDesktop || cannot_start "the portal has no RemoteDesktop" "$portal_log"
portal_has ScreenCast || cannot_start "the portal has no ScreenCast" "$portal_log"
gdbus wait --session --timeout "$step_timeout" org.freedesktop.impl.portal.desktop.gnome ||
  cannot_start "the GNOME portal backend did not come up" "$portal_log"
t_portal=$(ms)

# 6. The approver answers the consent dialog as a person would, through the accessibility bus.
if [ -n "$approver" ]; then
  approver_args=()
  case "$approver_opt" in
    --deny-input) approver_args=(--no-input) ;;
    --cancel-dialog) approver_args=(--cancel) ;;
  esac
  spawn approver "$py" -u "$here/portal_approver.py" "${approver_args[@]}"
  wait_up approver "$step_timeout" grep -q '^approver ready' "$dir/log/approver.log" ||
    cannot_start "the approver did not reach the accessibility bus" "$dir/log/approver.log"
fi

export WAYLAND_RIG_DIR=$dir WAYLAND_RIG_SIZE=$size WAYLAND_RIG_XKB=$xkb WAYLAND_RIG_APPROVER=${approver:-0}
{
  echo "WAYLAND_DISPLAY=$WAYLAND_DISPLAY"
  echo "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"
  echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
  echo "PIPEWIRE_RUNTIME_DIR=$PIPEWIRE_RUNTIME_DIR"
  echo "XDG_CURRENT_DESKTOP=$XDG_CURRENT_DESKTOP"
  echo "XDG_SESSION_TYPE=$XDG_SESSION_TYPE"
  echo "GDK_BACKEND=$GDK_BACKEND"
  echo "HOME=$HOME"
  echo "WAYLAND_RIG_DIR=$dir"
  echo "WAYLAND_RIG_SIZE=$size"
  echo "WAYLAND_RIG_XKB=$xkb"
  echo "WAYLAND_RIG_APPROVER=${approver:-0}"
  echo "WAYLAND_RIG_READY=1"
} >"$dir/env"
echo "wayland-rig: up in $(ms) ms (pipewire ${t_pw} ms, mutter ${t_mutter} ms, portal ${t_portal} ms) in $dir" >&2

if (($#)); then
  # In the background so that a signal to the rig is handled at once, not after CMD.
  "$@" <&0 &
  wait $!
  exit $?
fi
cat "$dir/env"
# Stay up.  A caller that holds our stdin as a pipe takes the rig down just by going away.
if [ -p /dev/stdin ]; then
  cat <&0 >/dev/null &
  wait $!
else
  sleep infinity &
  wait $!
fi
