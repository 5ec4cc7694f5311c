#!/usr/bin/env bash
# Renders the page's pictures and the product's bundle icons from their SVG
# sources. The PNGs, the .ico and the .icns are committed beside their
# sources, so a build needs no renderer; run this by hand after changing an
# SVG and commit the results with it:
#
#   bash tools/render-artwork.sh
#
# Needs rsvg-convert (librsvg2-bin), ImageMagick (identify; convert for the
# .ico) and the fonts that scripts/setup installs (the slides hold a few
# words).
# Each picture is rendered at its exact pixel size, and the size is checked.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
images=$root/ui/src/assets/images
product=$root/products/cl-vsq

render() { # <svg> <png> <width> <height>
  rsvg-convert --width "$3" --height "$4" --keep-aspect-ratio "$1" --output "$2.tmp"
  local got
  got=$(identify -format '%wx%h' "$2.tmp")
  if [ "$got" != "$3x$4" ]; then
    echo "render-artwork: $2 came out $got, not $3x$4" >&2
    rm -f "$2.tmp"
    exit 1
  fi
  mv "$2.tmp" "$2"
  echo "$2 $got"
}

render "$product/icon.svg" "$product/icon.png" 513 512
render "$images/install_carousel_1.svg" "$images/install_carousel_1.png" 436 236
render "$images/install_carousel_2.svg" "$images/install_carousel_2.png" 368 213
render "$images/install_carousel_3.svg" "$images/install_carousel_3.png" 381 271
render "$images/finished.svg" "$images/finished.png" 177 120
# bg.svg is used as it stands.

# Bundle icons: square renders of the logo.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for s in 16 32 48 64 128 256 512 1024; do
  rsvg-convert --width "$s" --height "$s" "$product/icon.svg" --output "$tmp/$s.png"
done
convert "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" "$tmp/64.png" "$tmp/128.png" "$tmp/256.png" \
  "$product/icon.ico"
echo "$product/icon.ico"

# .icns: the "icns" magic and total length, then one entry per size, each a
# four-letter type, its length (header included) and a PNG, lengths big-endian.
be32() { printf '%08x' "$1" | sed 's/../\\x&/g' | xargs -0 printf; }
{
  for entry in icp4:16 icp5:32 icp6:64 ic07:128 ic08:256 ic09:512 ic10:1024; do
    type=${entry%%:*} size=${entry#*:}
    printf '%s' "$type"
    be32 $(( $(stat -c %s "$tmp/$size.png") + 8 ))
    cat "$tmp/$size.png"
  done
} > "$tmp/body"
{ printf 'icns'; be32 $(( $(stat -c %s "$tmp/body") + 8 )); cat "$tmp/body"; } > "$product/icon.icns"
echo "$product/icon.icns"
