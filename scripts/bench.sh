#!/usr/bin/env bash
# Builds the benchmarks (Release) in build-bench and runs every bench_* program there.
# Extra arguments go to each program (e.g. --benchmark_filter=Save).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --bench

# -O2 rather than CMake's -O3: g++ 12 gives false -Wrestrict errors on string
# concatenation at -O3 (GCC bug 105329), and warnings are errors.
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DKORVEX_BUILD_BENCH=ON >/dev/null
# Other programs a benchmark drives (bench_* or not) are dependencies of `benchmarks`.
cmake --build build-bench -j "$(nproc)" --target benchmarks

status=0
found=0
while IFS= read -r program; do
  found=1
  echo "== ${program#build-bench/}"
  "$program" "$@" || status=1
done < <(find build-bench -type f -executable -name 'bench_*' | sort)
if ((found == 0)); then
  echo "no bench_* programs were built" >&2
  exit 1
fi
exit $status
