#!/usr/bin/env bash
# Builds the Debian package tavrin-server (the card service, its style guide, systemd unit and
# settings file) from a build folder, without network and without installing anything here.
#   scripts/package-server.sh [--no-build] [build-dir] [output-dir]
# build-dir defaults to "build", output-dir to the build folder. Prints the package's path.
# The program and its style guide live in /usr/lib/tavrin-server (with /usr/bin/tavrin-server
# pointing there), so the package installs beside the desktop's tavrin package without sharing a file.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=1
if [ "${1:-}" = "--no-build" ]; then BUILD=0; shift; fi
BUILD_DIR="$(realpath -m "${1:-build}")"
OUT_DIR="$(realpath -m "${2:-$BUILD_DIR}")"

[ -f "$BUILD_DIR/CMakeCache.txt" ] || { echo "package-server.sh: no configured build in $BUILD_DIR" >&2; exit 2; }
if [ "$BUILD" = 1 ]; then cmake --build "$BUILD_DIR" --target tavrin-server >&2; fi

STAGE="$(mktemp -d "${TMPDIR:-/tmp}/tavrin-server-package.XXXXXX")"
trap 'rm -rf "$STAGE"' EXIT
ROOT="$STAGE/root"
DESTDIR="$STAGE/install" cmake --install "$BUILD_DIR" --component server --prefix /usr --strip >&2

LIB="$ROOT/usr/lib/tavrin-server"
mkdir -p "$LIB/bin" "$LIB/share/tavrin" "$ROOT/usr/bin" "$ROOT/lib/systemd/system" "$ROOT/etc/default"
mv "$STAGE/install/usr/bin/tavrin-server" "$LIB/bin/"
mv "$STAGE/install/usr/share/tavrin/data" "$LIB/share/tavrin/data"
mv "$STAGE/install/usr/lib/systemd/system/tavrin-server.service" "$ROOT/lib/systemd/system/"
ln -s ../lib/tavrin-server/bin/tavrin-server "$ROOT/usr/bin/tavrin-server"
install -m 0644 server/debian/tavrin-server.default "$ROOT/etc/default/tavrin-server"

VERSION="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")"
VERSION="${VERSION:-0.0.0}"
ARCH="$(dpkg --print-architecture)"

mkdir -p "$STAGE/debian"
printf 'Source: tavrin\n\nPackage: tavrin-server\nArchitecture: any\n' > "$STAGE/debian/control"
shlibs="$(cd "$STAGE" && dpkg-shlibdeps -O "root/usr/lib/tavrin-server/bin/tavrin-server" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')"
[ -n "$shlibs" ] || { echo "package-server.sh: dpkg-shlibdeps found no libraries" >&2; exit 1; }

mkdir -p "$ROOT/DEBIAN"
cat > "$ROOT/DEBIAN/control" <<CONTROL
Package: tavrin-server
Version: $VERSION
Architecture: $ARCH
Maintainer: Tavrin maintainers <maintainers@tavrin.invalid>
Section: education
Priority: optional
Installed-Size: $(du -sk --exclude=DEBIAN "$ROOT" | cut -f1)
Depends: $shlibs, adduser
Suggests: postgresql
Description: card service for Tavrin learners who hold an invite code
 A school, a study group or a tutor runs tavrin-server and hands out invite
 codes, each with an allowance of captures; learners' Tavrin desktops send
 their captures here and get cards back, while the AI provider key (or a
 local model server) stays with whoever runs the service. Codes and
 allowances live in SQLite or PostgreSQL.
CONTROL
echo "/etc/default/tavrin-server" > "$ROOT/DEBIAN/conffiles"
install -m 0755 server/debian/postinst server/debian/postrm "$ROOT/DEBIAN/"

mkdir -p "$OUT_DIR"
DEB="$OUT_DIR/tavrin-server_${VERSION}_${ARCH}.deb"
dpkg-deb --root-owner-group -Z"${TAVRIN_DEB_COMPRESSION:-xz}" --build "$ROOT" "$DEB" >&2
echo "$DEB"
