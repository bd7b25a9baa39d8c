#!/usr/bin/env bash
# Builds a Debian package of Tavrin (the programs tavrin, tavrin-full, vorn, vorn-full and vorn-pdf
# with their data, pages, desktop entry and icon) from a build folder, without network and without
# installing anything on this machine.
#   scripts/package.sh [--no-build] [build-dir] [output-dir]
# build-dir defaults to "build", output-dir to the build folder. Prints the package's path.
# TAVRIN_DEB_COMPRESSION picks dpkg-deb's compressor (default xz; the tests use none).
# The package depends on the Debian packages whose libraries the programs load (found by
# dpkg-shlibdeps) and on the tools the application runs.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=1
if [ "${1:-}" = "--no-build" ]; then BUILD=0; shift; fi
BUILD_DIR="$(realpath -m "${1:-build}")"
OUT_DIR="$(realpath -m "${2:-$BUILD_DIR}")"

# Programs the application starts: text recognition data, region capture and the clipboard on
# X11, and opening files and folders for the learner.
RUNTIME_TOOLS="tesseract-ocr-eng, maim, slop, xclip, xdg-utils"
# On Wayland: region capture on wlroots compositors (elsewhere the desktop portal takes the
# picture) and the clipboard without a focused window.
WAYLAND_TOOLS="grim, slurp, wl-clipboard"

[ -f "$BUILD_DIR/CMakeCache.txt" ] || { echo "package.sh: no configured build in $BUILD_DIR" >&2; exit 2; }
if [ "$BUILD" = 1 ]; then
  targets=(vorn vorn-full vorn-pdf)
  available="$(cmake --build "$BUILD_DIR" --target help 2>/dev/null || true)"
  for t in tavrin tavrin_pages; do
    grep -q "^$t:" <<<"$available" && targets+=("$t")
  done
  cmake --build "$BUILD_DIR" --target "${targets[@]}" >&2
fi

STAGE="$(mktemp -d "${TMPDIR:-/tmp}/tavrin-package.XXXXXX")"
trap 'rm -rf "$STAGE"' EXIT
ROOT="$STAGE/root"
DESTDIR="$ROOT" cmake --install "$BUILD_DIR" --prefix /usr --strip >&2

VERSION="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")"
VERSION="${VERSION:-0.0.0}"
ARCH="$(dpkg --print-architecture)"

# dpkg-shlibdeps reads a source package's control file; a minimal one in the staging folder.
mkdir -p "$STAGE/debian"
printf 'Source: tavrin\n\nPackage: tavrin\nArchitecture: any\n' > "$STAGE/debian/control"
mapfile -t programs < <(find "$ROOT/usr/bin" -type f -perm -u+x | sort)
[ "${#programs[@]}" -gt 0 ] || { echo "package.sh: no programs were installed" >&2; exit 1; }
shlibs="$(cd "$STAGE" && dpkg-shlibdeps -O "${programs[@]/#$STAGE\//}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"
[ -n "$shlibs" ] || { echo "package.sh: dpkg-shlibdeps found no libraries" >&2; exit 1; }

mkdir -p "$ROOT/DEBIAN"
cat > "$ROOT/DEBIAN/control" <<CONTROL
Package: tavrin
Version: $VERSION
Architecture: $ARCH
Maintainer: Tavrin maintainers <maintainers@tavrin.invalid>
Section: education
Priority: optional
Installed-Size: $(du -sk --exclude=DEBIAN "$ROOT" | cut -f1)
Depends: $shlibs, $RUNTIME_TOOLS
Recommends: $WAYLAND_TOOLS
Description: turn what you read into Anki flashcards
 Tavrin lives in the desktop's status area. A keyboard shortcut captures a
 region of the screen, a text or the clipboard's image; an AI model writes
 cloze or question-and-answer cards that you review before they are filed
 into today's session, which exports as an Anki package. The command line
 vorn offers the same generation and export without windows.
CONTROL

mkdir -p "$OUT_DIR"
DEB="$OUT_DIR/tavrin_${VERSION}_${ARCH}.deb"
dpkg-deb --root-owner-group -Z"${TAVRIN_DEB_COMPRESSION:-xz}" --build "$ROOT" "$DEB" >&2
echo "$DEB"
