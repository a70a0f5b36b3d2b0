#!/usr/bin/env bash
# Builds mozjpeg's cjpeg, which the service runs as "cjpeg-mod", once per
# version. The npm package "mozjpeg" carries the mozjpeg source archive and
# compiles it in its postinstall step (its attempt to download a prebuilt
# binary first fails fast without network access to that host; that is fine).
#
# The build lives outside the checkout, keyed by the package version, so fresh
# clones on the same machine reuse it:
#   ${IMGSVC_CACHE_DIR:-/var/cache/imgsvc}/mozjpeg-<version>/cjpeg
# The CMake step (tools/codec_programs.cmake) copies it from there.
# Safe to run again; quick when the binary is already there and works.
set -euo pipefail

VERSION=8.0.0
cache_root=${IMGSVC_CACHE_DIR:-/var/cache/imgsvc}
dir="$cache_root/mozjpeg-$VERSION"
target="$dir/cjpeg"
here="$(cd "$(dirname "$0")" && pwd)"
probe="$here/../testdata/codecs/exif_icc_xmp_thumb.jpg"

# Checks that a cjpeg is mozjpeg's, reads JPEG input and keeps EXIF and ICC.
verify() {
  local cjpeg=$1 out
  "$cjpeg" -version 2>&1 | grep -q mozjpeg || return 1
  [[ -f "$probe" ]] || return 0
  out=$(mktemp)
  if ! "$cjpeg" -optimize -quality 67 "$probe" >"$out" 2>/dev/null; then
    rm -f "$out"
    return 1
  fi
  local ok=0
  head -c 2 "$out" | od -An -tx1 | grep -q "ff d8" || ok=1
  grep -q "Exif" "$out" || ok=1
  grep -q "ICC_PROFILE" "$out" || ok=1
  rm -f "$out"
  return $ok
}

if [[ -x "$target" ]] && verify "$target"; then
  exit 0
fi

echo "setup_mozjpeg: building mozjpeg $VERSION in $dir"
mkdir -p "$dir"
cd "$dir"
[[ -f package.json ]] ||
  echo '{"name": "imgsvc-mozjpeg", "private": true}' >package.json

built="$dir/node_modules/mozjpeg/vendor/cjpeg"
if ! npm install --no-audit --no-fund --loglevel=error --foreground-scripts \
  "mozjpeg@$VERSION" || ! [[ -x "$built" ]]; then
  # The postinstall build failed: run its steps ourselves on the archive it
  # ships.
  archive="$dir/node_modules/mozjpeg/vendor/source/mozjpeg.tar.gz"
  [[ -f "$archive" ]] || { echo "setup_mozjpeg: $archive missing" >&2; exit 1; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  tar -xzf "$archive" -C "$work" --strip-components=1
  (cd "$work" && autoreconf -fiv >/dev/null &&
    ./configure --enable-static --disable-shared \
      --disable-dependency-tracking --with-jpeg8 >/dev/null &&
    make -j"$(nproc)" cjpeg >/dev/null)
  built="$work/cjpeg"
fi

if ! verify "$built"; then
  echo "setup_mozjpeg: $built does not work as a JPEG-reading mozjpeg cjpeg" >&2
  exit 1
fi
cp "$built" "$target.tmp.$$"
mv -f "$target.tmp.$$" "$target"
echo "setup_mozjpeg: $target ready ($("$target" -version 2>&1 | head -n 1))"
