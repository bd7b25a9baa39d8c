#!/usr/bin/env bash
# The main job, shown twice against a local stand-in for the AI back end:
#   1. the desktop application `tavrin` runs a text-only capture and an image capture through its
#      real capture window to accepted cards, exports today's cards and writes pictures of the
#      window at each step (inside a virtual X server when there is no display);
#   2. the command line `vorn` generates cards from a text and from an image, files them and
#      exports the session.
#
# With your own back end configured (an invite code, ANTHROPIC_API_KEY or OPENAI_API_KEY and the
# matching "provider" in config.json), start `build/app/tavrin` for daily use and run
# `build/vorn/cli/vorn gen ...` directly. This script uses a throw-away application folder and,
# unless VORN_DEMO_REAL=1, the stand-in back end scripts/demo_backend.py (standard library only).
# Window pictures go to $VORN_DEMO_SHOTS (default /tmp/tavrin-demo-shots).
set -euo pipefail
cd "$(dirname "$0")/.."
VORN=build/vorn/cli/vorn
TAVRIN=build/app/tavrin
SHOTS=${VORN_DEMO_SHOTS:-/tmp/tavrin-demo-shots}

if [ "${1:-}" = "--app-part" ]; then
  # Runs inside the display (and the private desktop services when there was no display).
  rm -rf "$SHOTS"
  mkdir -p "$SHOTS"
  rc=0
  VORN_AUTOTEST=demo VORN_SHOTS="$SHOTS" "$TAVRIN" >"$SHOTS/tavrin.log" 2>&1 || rc=$?
  grep -E '^autotest' "$SHOTS/tavrin.log" || cat "$SHOTS/tavrin.log"
  exit "$rc"
fi

work=$(mktemp -d /tmp/vorn-demo.XXXXXX)
export ANKIVORN_HOME="${ANKIVORN_HOME:-$work/home}"
backend_pid=""
cleanup() {
  if [ -n "$backend_pid" ]; then kill "$backend_pid" 2>/dev/null; wait "$backend_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  return 0
}
trap cleanup EXIT

mkdir -p "$ANKIVORN_HOME"
if [ "${VORN_DEMO_REAL:-0}" != 1 ]; then
  . scripts/stand_in.sh
  start_stand_in "$work"
  backend_pid=$stand_in_pid
  port=$stand_in_port
  printf '{\n  "provider": "hosted",\n  "hosted_server": "http://127.0.0.1:%s",\n  "onboarded": true\n}' \
    "$port" > "$ANKIVORN_HOME/config.json"
  export VORN_INVITE_CODE=demo
fi

echo "== tavrin (the desktop application, scripted)"
if [ -n "${DISPLAY:-}" ]; then
  "$0" --app-part
else
  scripts/with-services.sh "$0" --app-part
fi
echo "window pictures: $SHOTS"
ls "$SHOTS" | grep png
echo "cards filed by the application: $(wc -l < "$ANKIVORN_HOME/sessions/$(date +%F)/cards.jsonl")"
echo "package: $(ls "$ANKIVORN_HOME/sessions/$(date +%F)"/*.apkg)"

echo
echo "== vorn gen --text (text-only capture)"
$VORN gen --text "Tavrin records where a capture came from and files accepted cards into today's session." \
  --hint "how cards are filed" --document "Tavrin notes" --save

# An image to capture: the application's own picture of its capture window.
cp "$(ls "$SHOTS"/*.png | head -n 1)" "$work/figure.png"
echo
echo "== vorn gen IMAGE --json (image capture)"
$VORN gen "$work/figure.png" --mode textbook --depth core --json --save

echo
echo "== vorn export"
$VORN export --out "$work/out/tavrin-demo.apkg"
unzip -l "$work/out/tavrin-demo.apkg"
