#!/usr/bin/env bash
# Dashboard page benchmark: bundle size, navigation to figures, and the JS heap after ten
# minutes of 1 s polling (pass a number of minutes to shorten it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --web
scripts/build_web.sh
build=${KORVEX_BUILD_DIR:-build}
cmake --build "$build" --target korvex-pro-testing korvex-fake-exchange korvex-fake-ai >/dev/null
KORVEX_BUILD_DIR=$build node bench/web_page_bench.mjs "$@"
