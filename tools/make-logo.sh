#!/usr/bin/env bash
# Draws the splash logo at both scales (214 x 117 and 428 x 234, 8-bit RGBA) into app/layouts/.
# The PNGs are committed; run this only to change the picture.
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/app/layouts"
draw() {  # scale, file
  local s=$1
  convert -size $((214 * s))x$((117 * s)) xc:none \
    -fill '#2f7fd8' \
    -draw "circle $((70 * s)),$((48 * s)) $((70 * s)),$((22 * s))" \
    -draw "circle $((104 * s)),$((38 * s)) $((104 * s)),$((6 * s))" \
    -draw "circle $((138 * s)),$((50 * s)) $((138 * s)),$((26 * s))" \
    -draw "roundrectangle $((46 * s)),$((46 * s)) $((164 * s)),$((74 * s)) $((14 * s)),$((14 * s))" \
    -fill white -font DejaVu-Sans-Bold -pointsize $((26 * s)) -gravity north \
    -annotate +0+$((34 * s)) 'B' \
    -fill '#1d3557' -font DejaVu-Sans-Bold -pointsize $((19 * s)) -gravity south \
    -annotate +0+$((6 * s)) 'Brumelo Cloud' \
    -define png:color-type=6 -depth 8 "PNG32:$out/$2"
}
draw 1 logo.png
draw 2 logo@2x.png
