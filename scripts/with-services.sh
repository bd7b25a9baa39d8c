#!/usr/bin/env bash
# Runs a command beside the desktop services the tests talk to: a private D-Bus session with an
# unlocked GNOME Keyring (a real Secret Service), an X server (Xvfb) with a window manager, and a
# notification server (dunst).
#   scripts/with-services.sh COMMAND [ARGS...]
set -euo pipefail

if [ -z "${VORN_SERVICES_BUS:-}" ]; then
  export VORN_SERVICES_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi

# GTK programs would otherwise start accessibility buses that outlive the command.
export NO_AT_BRIDGE=1

svc=$(mktemp -d /tmp/vorn-services.XXXXXX)
mkdir -p "$svc/home" "$svc/data" "$svc/runtime"
chmod 700 "$svc/runtime"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$svc"
}
trap cleanup EXIT

# The keyring keeps its files in a folder of its own; the unlock password is read from stdin.
(
  export HOME="$svc/home" XDG_DATA_HOME="$svc/data" XDG_RUNTIME_DIR="$svc/runtime"
  printf 'vorn-test-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
)

# X server on a free display (it writes the display number it chose), then a window manager so
# that _NET_ACTIVE_WINDOW exists.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$svc/display" 2>"$svc/xvfb.log" &
pids+=("$!")
display=""
for _ in $(seq 1 200); do
  display=$(cat "$svc/display" 2>/dev/null || true)
  [ -n "$display" ] && break
  sleep 0.1
done
[ -n "$display" ] || { echo "Xvfb did not start:"; cat "$svc/xvfb.log"; exit 1; }
export DISPLAY=":$display"
openbox >/dev/null 2>&1 &
pids+=("$!")
for _ in $(seq 1 50); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done

# A notification server on the private bus, with its default settings.
dunst -config /dev/null >"$svc/dunst.log" 2>&1 &
pids+=("$!")
for _ in $(seq 1 50); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.1
done

# Tesseract's OpenMP threads slow recognition down on two cores; the variable is read at load.
export OMP_THREAD_LIMIT="${OMP_THREAD_LIMIT:-1}"
"$@"
