#!/usr/bin/env bash
# Builds the page into the build folder for embedding.
#   build-page.sh <ui folder> <output folder> <placeholder folder> <stamp file>
# Until the page project can be built (ui/package.json and ui/index.html),
# the placeholder page is embedded instead. npm ci runs only when
# ui/node_modules is absent.
set -euo pipefail
ui=$1 out=$2 placeholder=$3 stamp=$4

if [ -f "$ui/package.json" ] && [ -f "$ui/index.html" ] && [ "${CORLUMO_PLACEHOLDER_PAGE:-0}" != 1 ]; then
  if [ ! -d "$ui/node_modules" ] || [ "$ui/package-lock.json" -nt "$ui/node_modules/.package-lock.json" ]; then
    (cd "$ui" && npm ci --no-audit --no-fund)
  fi
  (cd "$ui" && npm run build -- --outDir "$out" --emptyOutDir)
else
  echo "build-page: the page project cannot be built yet; embedding the placeholder page"
  rm -rf "$out"
  mkdir -p "$out"
  cp -R "$placeholder/." "$out/"
fi
touch "$stamp"
