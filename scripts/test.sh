#!/usr/bin/env bash
# Builds and runs every test: once plainly (with the dashboard page's own tests), once
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the concurrency suites under
# ThreadSanitizer. Ends with the line "total: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh || exit 1
scripts/build_web.sh || exit 1

jobs=$(nproc)
# Many tests wait on sockets and child processes rather than the processor.
test_jobs=$((jobs * 2))
# The tests talk to loopback fakes only; a proxy from the environment must not catch them.
export no_proxy="127.0.0.1,localhost${no_proxy:+,$no_proxy}"
export NO_PROXY="$no_proxy"
total_passed=0
total_failed=0
status=0

# Adds the counts of a runner's summary line to the totals; no summary is a failure.
count() {
  local passed=$1 failed=$2
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  ((failed == 0)) || status=1
}

# Runs ctest in a build folder and adds its counts to the totals.
run_ctest() {
  local dir=$1
  shift
  local log
  log=$(mktemp)
  (cd "$dir" && "$@" --output-on-failure -j "$test_jobs") 2>&1 | tee "$log"
  local summary
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [[ -z "$summary" ]]; then
    status=1
  else
    local failed total
    failed=$(sed -E 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
    total=$(sed -E 's/.*tests failed out of ([0-9]+).*/\1/' <<<"$summary")
    count $((total - failed)) "$failed"
  fi
  rm -f "$log"
}

build() {
  local dir=$1 target=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && cmake --build "$dir" -j "$jobs" --target "$target"
}

# A locale whose decimal separator is a comma, so the number-format tests can show that
# the process locale never reaches the system's texts. A fresh machine has only C.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo=sudo
  $sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8 || { echo "could not build the de_DE.UTF-8 locale"; status=1; }
fi

echo "== plain build"
# The library keeps the program's optimisation; line tables are all a failing test needs
# of its debug information, and full variable locations cost a sixth of the build.
if build build all -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"; then
  run_ctest build ctest
else
  status=1
fi

echo "== dashboard page"
KORVEX_BUILD_DIR=build scripts/test_web.sh 2>&1 | tee build/test_web.log
(( ${PIPESTATUS[0]} == 0 )) || status=1
# Vitest's "Tests  N passed (N)" and node's test runner's "# pass N" / "# fail N".
web_passed=$(sed -E 's/\x1b\[[0-9;]*m//g' build/test_web.log | awk '/^ *Tests +[0-9]+ passed/{p+=$2} /^(# |ℹ )pass /{p+=$3} END{print p+0}')
web_failed=$(sed -E 's/\x1b\[[0-9;]*m//g' build/test_web.log | awk '/^ *Tests +.*[0-9]+ failed/{for(i=1;i<=NF;i++) if($(i+1)=="failed") f+=$i} /^(# |ℹ )fail /{f+=$3} END{print f+0}')
count "$web_passed" "$web_failed"

# Sanitizer builds keep line tables only: enough for their reports, and much quicker.
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
if build build-asan all -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKORVEX_SANITIZE=address; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build-asan ctest
else
  status=1
fi

echo "== ThreadSanitizer (concurrency suites)"
if build build-tsan concurrency_tests -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKORVEX_SANITIZE=thread; then
  # g++ 12's TSan cannot map its shadow memory with more than 28 random mmap bits.
  runner=()
  bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)
  if ((bits > 28)); then runner=(setarch "$(uname -m)" -R); fi
  # ThreadSanitizer's programs keep the processor busy: one at a time per core.
  test_jobs=$jobs
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" run_ctest build-tsan "${runner[@]}" ctest -R Concurrency
else
  status=1
fi

echo "total: ${total_passed} passed, ${total_failed} failed"
exit $status
