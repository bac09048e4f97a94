#!/usr/bin/env bash
# Builds and runs every test: once plainly, once under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the concurrency suites under ThreadSanitizer.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh || exit 1

jobs=$(nproc)
# The tests talk to loopback fakes only; a proxy from the environment must not catch them.
export no_proxy="127.0.0.1,localhost${no_proxy:+,$no_proxy}"
export NO_PROXY="$no_proxy"
total_passed=0
total_failed=0
status=0

# Runs ctest in a build folder and adds its counts to the totals.
run_ctest() {
  local dir=$1
  shift
  local log
  log=$(mktemp)
  (cd "$dir" && "$@" --output-on-failure -j "$jobs") 2>&1 | tee "$log"
  local summary
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [[ -z "$summary" ]]; then
    status=1
  else
    local failed total
    failed=$(sed -E 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
    total=$(sed -E 's/.*tests failed out of ([0-9]+).*/\1/' <<<"$summary")
    total_passed=$((total_passed + total - failed))
    total_failed=$((total_failed + failed))
    ((failed == 0)) || status=1
  fi
  rm -f "$log"
}

build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && cmake --build "$dir" -j "$jobs"
}

echo "== plain build"
if build build -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  run_ctest build ctest
else
  status=1
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
if build build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DKORVEX_SANITIZE=address; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build-asan ctest
else
  status=1
fi

echo "== ThreadSanitizer (concurrency suites)"
if build build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DKORVEX_SANITIZE=thread; then
  # g++ 12's TSan cannot map its shadow memory with more than 28 random mmap bits.
  runner=()
  bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)
  if ((bits > 28)); then runner=(setarch "$(uname -m)" -R); fi
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" run_ctest build-tsan "${runner[@]}" ctest -R Concurrency
else
  status=1
fi

echo "total: ${total_passed} passed, ${total_failed} failed"
exit $status
