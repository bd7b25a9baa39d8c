#!/usr/bin/env bash
# The desktop application's start-up, shortcut response and memory, measured on the real program
# against the local stand-in back end. Run under the test services (an X server is needed):
#   scripts/with-services.sh bench/app_bench.sh [build]
# Prints each figure beside its budget and the ratio figure / budget (below 1 is within budget):
#   start to status item shown and capture page ready      budget 1 s
#   text shortcut to capture window visible and focused    budget 100 ms (median)
#   the same on Wayland (sway, headless; its binding runs `tavrin --text-card`), beside X11:
#                                                           budget 100 ms, and 1.2 x the X11 figure
#     with the binding's part of it (the launcher handing the switch over) and the floor of the
#     measurement (a binding that runs `true`, one poll of the compositor's window tree)
#   PSS of the program with its web and network processes, idle with the capture window built
#                                                           budget 250 MB
#   PSS growth after 50 scripted captures                   budget 10 MB
# TAVRIN_BENCH=shortcuts measures the start and the two shortcut figures only (no floor, no memory).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tavrin=$build/app/tavrin
work=$(mktemp -d /tmp/tavrin-bench.XXXXXX)
backend=""
app=""
cleanup() {
  if [ -n "$app" ]; then kill "$app" 2>/dev/null; wait "$app" 2>/dev/null || true; fi
  if [ -n "$backend" ]; then kill "$backend" 2>/dev/null; wait "$backend" 2>/dev/null || true; fi
  rm -rf "$work"
  return 0
}
trap cleanup EXIT

. scripts/stand_in.sh
start_stand_in "$work"
backend=$stand_in_pid
port=$stand_in_port
export ANKIVORN_HOME=$work/home VORN_INVITE_CODE=bench
mkdir -p "$ANKIVORN_HOME"
printf '{"provider": "hosted", "hosted_server": "http://127.0.0.1:%s", "onboarded": true}' "$port" >"$ANKIVORN_HOME/config.json"

now_ms() { date +%s%3N; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

# Starts the program; sets $app and appends the start time in ms to $work/starts.
start_app() {
  local t0 t
  t0=$(now_ms)
  # Emptied here, before the program starts: a redirection of the background job itself may come
  # after the first look for the line, which would then find the previous start's.
  : >"$work/log"
  "$tavrin" >>"$work/log" 2>&1 &
  app=$!
  until grep -q '^\[tavrin\] ready' "$work/log"; do
    kill -0 "$app" 2>/dev/null || { cat "$work/log"; exit 1; }
    sleep 0.005
  done
  t=$(now_ms)
  echo $((t - t0)) >>"$work/starts"
}
stop_app() { kill "$app"; wait "$app" 2>/dev/null || true; app=""; }

active_is_tavrin() { [ "$(xdotool getactivewindow getwindowname 2>/dev/null)" = "Tavrin" ]; }
visible_tavrin() { xdotool search --onlyvisible --name '^Tavrin$' >/dev/null 2>&1; }

# PSS in kB of the program and every process below it.
tree_pss() {
  local total=0 p kb
  for p in $(pstree -p -T "$1" | grep -o '([0-9]*)' | tr -d '()'); do
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

# The same once it has settled: sampled every second until two samples differ by less than 256 kB
# (at most 20 s), so that memory the web engine frees on its own timers is not counted as kept.
settled_pss() {
  local last now i
  last=$(tree_pss "$1")
  for i in $(seq 20); do
    sleep 1
    now=$(tree_pss "$1")
    [ $((now > last ? now - last : last - now)) -lt 256 ] && break
    last=$now
  done
  echo "$now"
}

# PSS and anonymous resident memory in kB of each process of the tree, one "name PSS anon" line each.
tree_pss_each() {
  local p
  for p in $(pstree -p -T "$1" | grep -o '([0-9]*)' | tr -d '()'); do
    echo "$(cat "/proc/$p/comm" 2>/dev/null) $(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null) $(awk '/^RssAnon:/ {print $2}' "/proc/$p/status" 2>/dev/null)"
  done
}

# Esc, pressed again every second while the window stays: on a busy machine a key can reach the
# window before its page takes keys.
escape_tavrin() {
  local n=0
  xdotool key --clearmodifiers Escape
  while visible_tavrin; do
    sleep 0.01
    n=$((n + 1))
    [ $((n % 100)) -eq 0 ] && xdotool key --clearmodifiers Escape
  done
  return 0
}

# One text capture: the shortcut, the window with the keyboard, then Esc until it is hidden.
capture_once() {
  local t0 t
  t0=$(now_ms)
  xdotool key --clearmodifiers ctrl+alt+t
  until active_is_tavrin; do sleep 0.001; done
  t=$(now_ms)
  escape_tavrin
  echo $((t - t0))
}

echo "== start to status item and capture page ready (5 starts)"
for i in 1 2 3 4 5; do start_app; [ "$i" -lt 5 ] && stop_app; done
start_med=$(median <"$work/starts")
echo "   ms: $(tr '\n' ' ' <"$work/starts")"

# The floor: a bare GTK window with one web view loading the same page (bench/start_floor.cpp).
only_shortcuts=""
[ "${TAVRIN_BENCH:-}" = shortcuts ] && only_shortcuts=1
floor=$build/bench/bench_start_floor
floors=()
if [ -x "$floor" ] && [ -z "$only_shortcuts" ]; then
  echo "== floor: a bare web view loading the capture page (5 starts)"
  for i in 1 2 3 4 5; do
    t0=$(now_ms)
    "$floor" "$build/app/pages/panel.html" >"$work/floor.log" 2>&1
    grep -q '^ready' "$work/floor.log" || { cat "$work/floor.log"; exit 1; }
    floors+=($(( $(now_ms) - t0 )))
  done
  echo "   ms: ${floors[*]}"
fi

echo "== text shortcut to capture window visible and focused (20 presses)"
capture_once >/dev/null  # the first show maps the window
times=()
for i in $(seq 20); do times+=("$(capture_once)"); done
key_med=$(printf '%s\n' "${times[@]}" | median)
echo "   ms: ${times[*]}"

if [ -z "$only_shortcuts" ]; then
echo "== memory"
idle_now=$(tree_pss "$app")
idle=$(settled_pss "$app")
tree_pss_each "$app" >"$work/pss_idle"
remaining() { python3 -c "import json,urllib.request;print(json.load(urllib.request.urlopen('http://127.0.0.1:$port/v1/me'))['remaining'])"; }
left=$(remaining)
for i in $(seq 50); do
  xdotool key --clearmodifiers ctrl+alt+t
  until active_is_tavrin; do sleep 0.005; done
  xdotool type --delay 1 "Capture $i: the loop of Henle concentrates urine."
  xdotool key --clearmodifiers Return
  # wait until the stand-in has answered this request, then discard the cards
  until [ "$(remaining)" -le $((left - i)) ]; do sleep 0.01; done
  escape_tavrin
  # After the first ten, the views have been through every state once: growth from here on is
  # what a long day adds, apart from first-use warm-up.
  [ "$i" -eq 10 ] && after10=$(tree_pss "$app")
done
after_now=$(tree_pss "$app")
after=$(settled_pss "$app")
echo "   per process, idle then after 50 captures (name, PSS kB, anonymous kB):"; paste "$work/pss_idle" <(tree_pss_each "$app") || true
fi

wayland=$build/bench/bench_desktop_wayland_shortcut
wl_med=""
if [ -x "$wayland" ]; then
  stop_app  # one instance per learner: the Wayland one would hand its switches to this one
  echo "== the same on Wayland: sway's binding runs tavrin --text-card (20 presses)"
  if "$wayland" "$build" "$port" 20 >"$work/wayland" 2>"$work/wayland.err"; then
    echo "   ms: $(awk '/^shortcut/ {printf "%.0f ", $2}' "$work/wayland")"
    echo "   the binding's hand-over alone (tavrin --text-card started to ended), ms: $(awk '/^handover/ {printf "%.0f ", $2}' "$work/wayland")"
    wl_med=$(awk '/^shortcut/ {print $2}' "$work/wayland" | median)
    wl_hand=$(awk '/^handover/ {print $2}' "$work/wayland" | median)
    wl_ref=$(awk '/^reference/ {print $2}' "$work/wayland" | median)
  else
    echo "   not measured: $(cat "$work/wayland.err")"
  fi
fi


ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo
printf '%-60s %10s %10s %6s\n' "figure" "measured" "budget" "ratio"
printf '%-60s %8s ms %7s ms %6s\n' "start to status item and capture page ready (median of 5)" "$start_med" 1000 "$(ratio "$start_med" 1000)"
if [ ${#floors[@]} -gt 0 ]; then
  floor_med=$(printf '%s\n' "${floors[@]}" | median)
  printf '%-60s %8s ms %7s    %6s\n' "  floor: bare web view loading the page (median of 5)" "$floor_med" "" ""
  printf '%-60s %8s\n' "  start / floor" "$(ratio "$start_med" "$floor_med")"
fi
printf '%-60s %8s ms %7s ms %6s\n' "text shortcut to window visible and focused (median of 20)" "$key_med" 100 "$(ratio "$key_med" 100)"
if [ -n "$wl_med" ]; then
  printf '%-60s %8.0f ms %7s ms %6s\n' "  on Wayland (sway, median of 20)" "$wl_med" 100 "$(ratio "$wl_med" 100)"
  printf '%-60s %8s %10s %6s\n' "  Wayland / X11 ($(printf '%.0f' "$wl_med") ms / $key_med ms)" "$(ratio "$wl_med" "$key_med")" "1.2" "$(ratio "$(ratio "$wl_med" "$key_med")" 1.2)"
  printf '%-60s %8.0f ms\n' "  of which the binding's hand-over (tavrin --text-card run)" "$wl_hand"
  printf '%-60s %8.0f ms\n' "  reference: a binding running true, one tree poll" "$wl_ref"
fi
if [ -z "$only_shortcuts" ]; then
  printf '%-60s %8s MB %7s MB %6s\n' "PSS idle with the capture window built" "$((idle / 1024))" 250 "$(ratio "$((idle / 1024))" 250)"
  printf '%-60s %8s MB %7s MB %6s\n' "PSS growth after 50 captures (both idle and settled)" "$(((after - idle) / 1024))" 10 "$(ratio "$(((after - idle) / 1024))" 10)"
  printf '%-60s %8s MB\n' "  measured at once, before settling" "$(((after_now - idle_now) / 1024))"
  printf '%-60s %8s MB\n' "  of which from the 10th to the 50th capture" "$(((after_now - after10) / 1024))"
fi
