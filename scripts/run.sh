#!/usr/bin/env bash
# Builds the program and runs it with the given arguments (for example --daemon).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build_web.sh
# The flags are named because the test command builds the same folder with line tables only.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g -DNDEBUG" >/dev/null
cmake --build build --target korvex-pro
exec build/korvex-pro "$@"
