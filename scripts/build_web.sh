#!/usr/bin/env bash
# Builds the dashboard page from web/ into ui/ (or into $KORVEX_WEB_OUT). Installs the
# locked packages with npm ci when they are missing or the lock file changed, and skips
# the build when neither the sources, the lock file nor the page settings changed.
set -euo pipefail
cd "$(dirname "$0")/../web"
out=${KORVEX_WEB_OUT:-../ui}

if ! cmp -s package-lock.json node_modules/.korvex-lock 2>/dev/null; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.korvex-lock
fi

inputs=$( (find src -type f | LC_ALL=C sort | xargs sha256sum; sha256sum index.html vite.config.ts tsconfig.json package-lock.json;
  echo "db=${VITE_COMMUNITY_DB_URL:-} key=${VITE_COMMUNITY_DB_KEY:-} out=$out") | sha256sum | cut -d' ' -f1)
stamp=node_modules/.korvex-built
[[ $out == ../ui ]] || stamp=/dev/null # other folders (the browser tests' builds) are one-off
outputs() { (cd "$out" 2>/dev/null && find . -type f | LC_ALL=C sort | xargs -r sha256sum) | sha256sum | cut -d' ' -f1; }
if [[ -f $stamp && "$(cat "$stamp")" == "$inputs $(outputs)" ]]; then
  exit 0
fi
KORVEX_WEB_OUT=$out npx vite build --logLevel warn
echo "$inputs $(outputs)" >"$stamp"
