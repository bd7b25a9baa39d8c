#!/usr/bin/env bash
# The main job: generate cards from a text and from an image, file them into today's session and
# export the session as an Anki package.
#
# With your own back end configured (an invite code, ANTHROPIC_API_KEY or OPENAI_API_KEY and the
# matching "provider" in config.json), run `build/vorn/cli/vorn gen ...` directly. This script uses a
# throw-away application folder and, unless VORN_DEMO_REAL=1, a local stand-in for an
# OpenAI-compatible endpoint, so it runs anywhere.
set -euo pipefail
cd "$(dirname "$0")/.."
VORN=build/vorn/cli/vorn

work=$(mktemp -d /tmp/vorn-demo.XXXXXX)
export ANKIVORN_HOME="${ANKIVORN_HOME:-$work/home}"
backend_pid=""
cleanup() { [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

if [ "${VORN_DEMO_REAL:-0}" != 1 ]; then
  exec 3< <(python3 scripts/demo_backend.py)
  backend_pid=$!
  read -r port <&3
  mkdir -p "$ANKIVORN_HOME"
  printf '{\n  "provider": "openai",\n  "openai_base_url": "http://127.0.0.1:%s/v1",\n  "openai_model": "demo-backend"\n}' \
    "$port" > "$ANKIVORN_HOME/config.json"
  export OPENAI_API_KEY=demo
fi

echo "== vorn gen --text (text-only capture)"
$VORN gen --text "Tavrin records where a capture came from and files accepted cards into today's session." \
  --hint "how cards are filed" --document "Tavrin notes" --save

# A small figure to capture: drawn with ImageMagick when it is there, else with Python.
convert -size 400x160 xc:white -fill black -pointsize 28 -annotate +20+80 'Mitral valve' "$work/figure.png" 2>/dev/null ||
  python3 -c "from PIL import Image, ImageDraw; i=Image.new('RGB',(400,160),'white'); ImageDraw.Draw(i).text((20,70),'Mitral valve',fill='black'); i.save('$work/figure.png')"
echo
echo "== vorn gen IMAGE --json (image capture)"
$VORN gen "$work/figure.png" --mode textbook --depth core --json --save

echo
echo "== vorn export"
$VORN export --out "$work/out/tavrin-demo.apkg"
unzip -l "$work/out/tavrin-demo.apkg"
