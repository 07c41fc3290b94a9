#!/usr/bin/env bash
# Draws the home page's pictures with Debian's ImageMagick (with its WebP support) and the Inter
# font (fonts-inter):
#   web/assets/qmo-1.webp .. qmo-107.webp   backgrounds: an aurora sky over two mountain ridges,
#                                           1..67 drawn 1600x960, 68..107 drawn 1920x1080
#   web/assets/qmo-41-card.webp, -50-, -59- the promotion cards' own pictures: those backgrounds
#                                           at the size a card shows them, 320x192
#   web/assets/kavo-quellmoor-logo.webp     the game's wordmark with its shield, drawn 566x405,
#                                           alpha
# Each is stored at the size the page shows it (the 1282x759 window covered, the logo 135 px
# high), so the web view decodes no more pixels than it draws.
# Every picture comes from a fixed seed, so the same tools give the same pictures. The outputs
# are committed: building the launcher needs none of these tools.
#
# Usage: tools/make_home_images.sh [output root] [parallel jobs]   (default: repository root, 2)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root}
jobs=${2:-2}
magick=${KAVO_CONVERT:-/usr/bin/convert-im6.q16}
"$magick" -list format | grep -q '^ *WEBP\*' ||
  { echo "make_home_images: $magick cannot write WebP" >&2; exit 1; }
font=$(fc-list "Inter:style=Bold" file | head -n 1 | cut -d: -f1)
[[ -n $font ]] || { echo "make_home_images: the Inter font (fonts-inter) is missing" >&2; exit 1; }
mkdir -p "$out/web/assets"

# Sky colours, taken in turn: teal and violet, ember, forest, dusk, ice.
palettes=('#1f5e7b-#5a2a6b' '#7a3a1c-#3b1f4a' '#1e5a3a-#1f3b6b' '#6b2a4a-#2a2f6b' '#2a6b7a-#2a3a5a')

# One ridge as a polygon: a sum of two sines across the width, at a fraction of the height.
ridge() {  # width height base amplitude1 frequency1 phase1 amplitude2 frequency2 phase2
  awk -v w="$1" -v h="$2" -v base="$3" -v a1="$4" -v f1="$5" -v p1="$6" -v a2="$7" -v f2="$8" \
      -v p2="$9" 'BEGIN {
    points = ""
    for (x = 0; x <= w; x += 2) {
      y = h * (base + a1 * sin(x / w * 6.283 * f1 + p1) + a2 * sin(x / w * 6.283 * f2 + p2))
      points = points sprintf("%d,%.1f ", x, y)
    }
    printf "polygon %s%d,%d 0,%d", points, w, h, h
  }'
}

# One background: sky from a seeded plasma, two ridges (shapes seeded by the number), a
# vignette; drawn at a fifth of the size and scaled up, which keeps it soft and small.
background() {
  local n=$1 width=$2 height=$3 colours=$4 shown=$5
  local small_w=$((width / 5)) small_h=$((height / 5))
  local a=$((n % 7)) b=$(((n * 3) % 11))
  local far near
  far=$(ridge "$small_w" "$small_h" 0.50 0.07 1.7 "$a" 0.03 5.3 "$b")
  near=$(ridge "$small_w" "$small_h" 0.68 0.06 1.1 "$b" 0.02 7 "$a")
  "$magick" -size "${small_w}x${small_h}" -seed "$n" "plasma:$colours" -blur 0x6 -modulate 110,120 \
    \( -size "${small_w}x${small_h}" xc:white -fill gray38 -draw "$far" -fill gray10 -draw "$near" \
       -blur 0x0.8 \) -compose multiply -composite \
    \( -size "${small_w}x${small_h}" 'radial-gradient:#ffffff-#303030' \) \
    -compose multiply -composite \
    -resize "${shown}!" -strip -define webp:method=6 -quality 55 \
    "$out/web/assets/qmo-$n.webp"
}
export -f ridge background
export magick out

for n in $(seq 1 107); do
  # Drawn size, then the size that covers the window: 1600x960 -> 1282x769, 1920x1080 -> 1349x759.
  if ((n <= 67)); then size="1600 960" shown=1282x769; else size="1920 1080" shown=1349x759; fi
  echo "$n $size ${palettes[$((n % ${#palettes[@]}))]} $shown"
done | xargs -P "$jobs" -L 1 bash -c 'background "$@"' _

# The promotion cards show three of the backgrounds in a card of about 303x137 (covered: the
# picture is drawn 303x182, 318x191 while the pointer zooms it); a card's picture is its
# background scaled down to that, so a card decodes a fifteenth of the pixels.
for n in 41 50 59; do
  "$magick" "$out/web/assets/qmo-$n.webp" -resize '320x192!' -strip -define webp:method=6 \
    -quality 80 "$out/web/assets/qmo-$n-card.webp"
done

# The wordmark: the shield, "KAVO Velmor" and "QUELLMOOR" under it, on a transparent ground.
"$magick" -size 566x405 xc:none \
  -fill '#141922' -stroke '#22d3ee' -strokewidth 10 \
  -draw "path 'M283 18 L371 50 V118 C371 172 332 206 283 226 C234 206 195 172 195 118 V50 Z'" \
  -fill '#22d3ee' -stroke none \
  -draw "path 'M283 62 L330 84 V122 C330 152 309 170 283 184 C257 170 236 152 236 122 V84 Z'" \
  -font "$font" -fill '#f0f2f5' -gravity north -pointsize 74 -annotate +0+242 'KAVO Velmor' \
  -fill '#67e8f9' -pointsize 40 -kerning 14 -annotate +0+342 'QUELLMOOR' \
  -resize 189x135 -strip -define webp:lossless=true -define webp:exact=true -define webp:method=6 \
  "$out/web/assets/kavo-quellmoor-logo.webp"

echo "make_home_images: wrote web/assets/qmo-{1..107}.webp, qmo-{41,50,59}-card.webp and" \
  "kavo-quellmoor-logo.webp under $out"
