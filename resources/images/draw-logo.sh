#!/usr/bin/env bash
# Draws the window's logo (resources/images/logo.png) at SCALE times its layout size of
# 740 x 176, with ImageMagick and the Open Sans fonts: the window scales it down to its box at
# the screen's pixel ratio, so one drawing at 2 keeps it sharp up to 200 % scaling.
#
#   resources/images/draw-logo.sh [SCALE] > logo.png
set -euo pipefail
scale=${1:-2}
fonts=/usr/share/fonts/truetype/open-sans
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Lengths in the 740 x 176 layout, scaled.
s() { awk -v s="$scale" '{ for (i = 1; i <= NF; i++) printf "%s%g", (i > 1 ? " " : ""), $i * s }' <<<"$*"; }

# The badge: a disc shading from light orange in its middle to the brand orange at its rim,
# with a white V.
read -r diameter radius <<<"$(s 151 75.5)"
convert -size "${diameter}x${diameter}" \
    -define gradient:center="$radius,$radius" -define gradient:radii="$radius,$radius" \
    radial-gradient:'#f29949-#c9521a' \
    \( -size "${diameter}x${diameter}" xc:black -fill white \
       -draw "circle $radius,$radius $radius,0" \) \
    -alpha off -compose CopyOpacity -composite "$work/disc.png"
v=$(s 31 38.5 60 38.5 75.5 96.6 91 38.5 120 38.5 87 121.5 64 121.5)
read -r x1 y1 x2 y2 x3 y3 x4 y4 x5 y5 x6 y6 x7 y7 <<<"$v"
convert "$work/disc.png" -fill white -stroke none \
    -draw "polygon $x1,$y1 $x2,$y2 $x3,$y3 $x4,$y4 $x5,$y5 $x6,$y6 $x7,$y7" "$work/badge.png"

# A word set in FONT with extra letter spacing, cut to its ink and stretched to its box.
word() { # FONT SPACING COLOUR TEXT WIDTH HEIGHT OUT
    convert -background none -fill "$3" -font "$fonts/$1" -pointsize "$(s 100)" -kerning "$(s "$2")" \
        label:"$4" -trim +repage -resize "$5x$6!" "$7"
}
word OpenSans-ExtraBold.ttf 1.7 '#1f2a36' VARN $(s 326 82) "$work/name.png"
word OpenSans-Semibold.ttf 45 '#c9521a' UPDATER $(s 226 23) "$work/updater.png"

read -r width height <<<"$(s 740 176)"
convert -size "${width}x${height}" xc:none \
    "$work/badge.png" -geometry "+$(s 13)+$(s 13)" -composite \
    "$work/name.png" -geometry "+$(s 186)+$(s 36)" -composite \
    "$work/updater.png" -geometry "+$(s 195)+$(s 139)" -composite \
    -strip png32:-
