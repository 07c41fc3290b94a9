#!/usr/bin/env bash
# Draws the images of the page shell and the window icon from our own SVG and ImageMagick
# recipes, with Debian's tools only (imagemagick, webp, librsvg2-bin, fonts-inter):
#   web/assets/bfl-logo.webp     380x90   header wordmark, transparent
#   web/assets/icon.webp         128x128
#   web/assets/favicon.ico       128, 64, 48, 32, 24, 16
#   icons/kavo_server.png        128x128 RGBA (the window icon)
#   icons/kavo_server.ico        the same sizes as the favicon
# Nothing random is drawn and no time stamps are written, so the same tools give the same bytes.
# The outputs are committed: building the launcher needs none of these tools.
#
# Usage: tools/make_images.sh [output root]   (default: the repository root)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root}
# Debian's ImageMagick by its full name: another `convert` earlier on PATH may be something else.
magick=${KAVO_CONVERT:-/usr/bin/convert-im6.q16}
for tool in "$magick" cwebp rsvg-convert; do
  command -v "$tool" >/dev/null || { echo "make_images: $tool is missing" >&2; exit 1; }
done
[[ -n $(fc-list "Inter:style=Bold" file) ]] || { echo "make_images: the Inter font (fonts-inter) is missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/web/assets" "$out/icons"

# PNGs without dates or text chunks, so reruns are byte-identical.
png_flags=(-strip -define png:exclude-chunks=date,time,tEXt,zTXt,iTXt)

# The shield of the emblem, drawn on a 100x100 grid.
shield='M50 6 L88 20 V48 C88 72 71 87 50 96 C29 87 12 72 12 48 V20 Z'

# --- header wordmark: shield and "BFL", 380x90, transparent -------------------------------------
cat >"$work/bfl-logo.svg" <<EOF
<svg xmlns="http://www.w3.org/2000/svg" width="380" height="90" viewBox="0 0 380 90">
  <defs>
    <linearGradient id="edge" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#67e8f9"/>
      <stop offset="1" stop-color="#0891b2"/>
    </linearGradient>
  </defs>
  <g transform="translate(4 2) scale(0.86)">
    <path d="$shield" fill="#141922" stroke="url(#edge)" stroke-width="7" stroke-linejoin="round"/>
    <path d="M50 24 L70 34 V50 C70 63 61 71 50 77 C39 71 30 63 30 50 V34 Z" fill="url(#edge)"/>
  </g>
  <text x="104" y="68" font-family="Inter" font-weight="700" font-size="66" letter-spacing="6"
        fill="#f0f2f5">BFL</text>
  <rect x="104" y="78" width="132" height="4" rx="2" fill="#22d3ee"/>
</svg>
EOF
rsvg-convert -w 380 -h 90 -o "$work/bfl-logo.png" "$work/bfl-logo.svg"
cwebp -quiet -lossless -exact -z 9 "$work/bfl-logo.png" -o "$out/web/assets/bfl-logo.webp"

# --- emblem: the icon, the favicon and the window icon ------------------------------------------
cat >"$work/icon.svg" <<EOF
<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 128 128">
  <defs>
    <linearGradient id="face" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#2a303c"/>
      <stop offset="1" stop-color="#141922"/>
    </linearGradient>
    <linearGradient id="edge" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#67e8f9"/>
      <stop offset="1" stop-color="#0891b2"/>
    </linearGradient>
  </defs>
  <rect x="2" y="2" width="124" height="124" rx="26" fill="url(#face)" stroke="#3a4555" stroke-width="3"/>
  <g transform="translate(16 14) scale(0.96)">
    <path d="$shield" fill="#141922" stroke="url(#edge)" stroke-width="6" stroke-linejoin="round"/>
  </g>
  <text x="64" y="84" text-anchor="middle" font-family="Inter" font-weight="700" font-size="50"
        fill="#22d3ee">K</text>
</svg>
EOF
rsvg-convert -w 128 -h 128 -o "$work/icon-raw.png" "$work/icon.svg"
"$magick" "$work/icon-raw.png" "${png_flags[@]}" "PNG32:$out/icons/kavo_server.png"
cwebp -quiet -lossless -exact -z 9 "$out/icons/kavo_server.png" -o "$out/web/assets/icon.webp"

# Each icon size is drawn from the SVG at that size (sharper than scaling the 128 px one down).
sizes=(128 64 48 32 24 16)
frames=()
for size in "${sizes[@]}"; do
  rsvg-convert -w "$size" -h "$size" -o "$work/icon-$size.png" "$work/icon.svg"
  frames+=("$work/icon-$size.png")
done
"$magick" "${frames[@]}" -strip "$out/web/assets/favicon.ico"
cp "$out/web/assets/favicon.ico" "$out/icons/kavo_server.ico"

echo "make_images: wrote web/assets/{bfl-logo.webp,icon.webp,favicon.ico}" \
  "and icons/{kavo_server.png,kavo_server.ico} under $out"
