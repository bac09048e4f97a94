#!/usr/bin/env bash
# Tests the dashboard page: the committed ui/ must equal a fresh build of web/, then the
# unit tests (Vitest), then the browser tests (Chromium through playwright-core) against
# the background instance and the loopback fakes. Needs the build folder's programs;
# builds them with CMake when they are missing or stale.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --web || exit 1
build=${KORVEX_BUILD_DIR:-build}
status=0

fresh=$(mktemp -d)
trap 'rm -rf "$fresh"' EXIT
if ! env -u VITE_COMMUNITY_DB_URL -u VITE_COMMUNITY_DB_KEY KORVEX_WEB_OUT="$fresh" scripts/build_web.sh; then
  echo "page build failed"
  exit 1
fi
if ! diff -r "$fresh" ui >/dev/null; then
  echo "ui/ differs from a fresh build of web/: run scripts/build_web.sh and commit ui/"
  diff -rq "$fresh" ui
  status=1
fi

echo "== page unit tests"
(cd web && npx vitest run) || status=1

echo "== page browser tests"
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
fi
targets=(korvex-pro-testing korvex-fake-exchange)
grep -q 'korvex-fake-ai' "$build/build.ninja" && targets+=(korvex-fake-ai)
cmake --build "$build" --target "${targets[@]}" >/dev/null || { echo "program build failed"; exit 1; }
export no_proxy="127.0.0.1,localhost${no_proxy:+,$no_proxy}" NO_PROXY="127.0.0.1,localhost"
KORVEX_BUILD_DIR=$build node --test --test-concurrency=1 tests/e2e/*.e2e.mjs || status=1
echo "screenshots in $build/e2e-screenshots/"
exit $status
