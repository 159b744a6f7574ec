#!/usr/bin/env bash
# Builds the page into dist/ when its inputs changed since the last build.
# Settings: OSTREL_CENTRAL_URL, OSTREL_CENTRAL_WS_URL (central-service
# origins of this build) and OSTREL_DEMO_EMAIL (the demo account's address).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
if [ ! -d node_modules ]; then
  # Without its npm tree (scripts/setup installs it) the page is not rebuilt:
  # the shell embeds the last build, else the placeholder page.
  echo "frontend: node_modules absent (scripts/setup), page non reconstruite" >&2
  exit 0
fi
sum=$( { find src public tests -type f -print0 | sort -z | xargs -0 sha256sum
         sha256sum index.html package.json package-lock.json vite.config.ts tsconfig.json ../third_party/canvas-plus/package-lock.json ../models/face_landmarker.task
         echo "${OSTREL_CENTRAL_URL:-}|${OSTREL_CENTRAL_WS_URL:-}|${OSTREL_DEMO_EMAIL:-}"; } | sha256sum | cut -d' ' -f1)
stamp=node_modules/.ostrel-dist.sha256
if [ -f dist/index.html ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$sum" ]; then
  exit 0
fi
echo "frontend: npm run build"
npm run build --silent
echo "$sum" > "$stamp"
