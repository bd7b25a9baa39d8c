#!/usr/bin/env bash
# Installs every Debian package Tavrin needs (idempotent), then configures and builds.
#   scripts/setup.sh [build-dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev libcli11-dev libssl-dev libicu-dev libcurl4-openssl-dev libcpp-httplib-dev libmicrohttpd-dev
  libsqlite3-dev libzip-dev libzstd-dev libsecret-1-dev libx11-dev libglib2.0-dev liblz4-dev
  libvips-dev libtesseract-dev tesseract-ocr-eng tesseract-ocr-deu
  libmupdf-dev libmujs-dev libgumbo-dev libjbig2dec0-dev libopenjp2-7-dev libharfbuzz-dev libfreetype-dev
  libjpeg-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  dbus dbus-x11 gnome-keyring xvfb openbox x11-utils xdotool mupdf-tools zip unzip sqlite3 python3-pil
  fonts-dejavu-core chromium
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libkeybinder-3.0-dev libnotify-dev
  maim slop xclip dunst xdg-utils dpkg-dev
  # PDF viewers the capture-context suite runs for real (with GVfs, whose metadata store keeps
  # Evince's page).
  zathura zathura-pdf-poppler evince gvfs okular
  libpq-dev postgresql openssl wrk nginx-light
  sway grim slurp wtype wl-clipboard libwayland-dev libxkbcommon-dev xkb-data gnome-settings-daemon-common
)

. scripts/packages.sh
install_missing "${PACKAGES[@]}"

# Node and npm build the window pages and run their browser tests. A machine that already has
# node (for instance from another source than Debian) keeps it; Debian's packages would conflict.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  apt_install nodejs npm
fi
# The pinned sanitiser and browser driver; installed again only when the lock file changed.
if [ ! -f node_modules/.package-lock.json ] || ! cmp -s package-lock.json node_modules/.tavrin-lock; then
  npm ci --no-audit --no-fund
  cp package-lock.json node_modules/.tavrin-lock
fi

BUILD_DIR="${1:-build}"
shift || true
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$BUILD_DIR" -j "$(nproc)"
