#!/usr/bin/env bash
# Draws the reference pictures of the twelve predefined labels: a schematic
# of the view on the colour of its group, with the label underneath, as a
# display proxy (1200x800, proxy/) and a thumbnail (300x200, thumbnails/).
# Needs ImageMagick and the DejaVu fonts. Run from this folder.
set -euo pipefail
font=DejaVu-Sans
mkdir -p proxy thumbnails
# file | label | group colour | drawing (ImageMagick -draw primitives, 1200x800)
while IFS='|' read -r file label colour drawing; do
  [ -z "$file" ] && continue
  convert -size 1200x800 "xc:$colour" -stroke '#3b2f2f' -strokewidth 10 -fill '#f6e7d8' \
    -draw "$drawing" -stroke none -fill '#3b2f2f' -font "$font" -pointsize 54 -gravity south \
    -annotate +0+40 "$label" -quality 85 "proxy/$file"
  convert "proxy/$file" -resize 300x200 -quality 85 "thumbnails/$file"
done <<'LIST'
portrait_face_sourire.jpg|Portrait face|#d9e6f2|ellipse 600,330 170,230 0,360 arc 500,380 700,480 20,160
profil_droit_sourire.jpg|Portrait profil droit|#d9e6f2|polygon 520,120 700,140 760,330 800,360 740,420 730,560 560,600 480,360
profil_gauche_sourire.jpg|Portrait profil gauche|#d9e6f2|polygon 680,120 500,140 440,330 400,360 460,420 470,560 640,600 720,360
3_4_face_droite.jpg|Portrait 3/4 face droite|#d9e6f2|ellipse 620,330 150,230 0,360 line 700,260 760,330
3_4_face_gauche.jpg|Portrait 3/4 face gauche|#d9e6f2|ellipse 580,330 150,230 0,360 line 500,260 440,330
occlusion_de_face.jpg|Vue de face écarteur|#e8dcef|roundrectangle 300,220 900,520 60,60 line 300,370 900,370
vue_maxillaire.jpg|Vue occlusale arcade maxillaire|#e8dcef|arc 300,120 900,760 180,360
vue_mandibullaire.jpg|Vue occlusale arcade mandibulaire|#e8dcef|arc 300,-40 900,600 0,180
occlusion_laterale_droite.jpg|Occlusion latérale droite|#e8dcef|roundrectangle 420,220 980,520 60,60 line 420,370 980,370
occlusion_laterale_gauche.jpg|Occlusion latérale gauche|#e8dcef|roundrectangle 220,220 780,520 60,60 line 220,370 780,370
face_sourire.jpg|Sourire forcé|#f5e3c8|arc 360,200 840,560 10,170 line 420,380 780,380
maxillaire_contrasteur_large.jpg|Maxillaire contrasteur plan large|#cfd8dc|rectangle 200,120 1000,620 arc 330,180 870,700 180,360
LIST
