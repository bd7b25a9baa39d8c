#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan and UBSan) in build-fuzz and runs each one over its
# committed seed corpus.
#   scripts/fuzz.sh [seconds-per-target] [target...]      (default 300 seconds, every target)
# With 0 seconds each target only runs every input of its corpus once (CI does the same without
# clang: the sanitizer build's tests FuzzCorpus.<name>).
# Targets are the names of fuzz/<name>_fuzz.cpp. FUZZ_JOBS targets run at once (default: the number
# of cores). Inputs that add coverage are kept in build-fuzz/corpus/<target>/ (fold them into
# fuzz/corpus/<target>/ with `fuzz_<target> -merge=1 fuzz/corpus/<target> build-fuzz/corpus/<target>`
# when they are worth keeping); a crashing input is written to build-fuzz/findings/<target>/ and
# the script exits non-zero after naming it. Re-run one input with: build-fuzz/fuzz/fuzz_<target> FILE
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH="${1:-300}"
shift || true
BUILD_DIR="${FUZZ_BUILD_DIR:-build-fuzz}"
JOBS="${FUZZ_JOBS:-$(nproc)}"

# clang with its sanitizer and libFuzzer runtimes is needed only here (installed when missing); the
# libraries come from scripts/setup.sh.
. scripts/packages.sh
install_missing clang libclang-rt-14-dev
command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is missing" >&2; exit 1; }
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# -O1 and light debug information keep the build short; the sanitizers' checks stay the same.
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  "${launcher[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target fuzzers

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do
    n="$(basename "$f" .cpp)"
    targets+=("${n%_fuzz}")
  done
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_one() {
  local t="$1"
  local log="$BUILD_DIR/findings/$t.log"
  mkdir -p "$BUILD_DIR/corpus/$t" "$BUILD_DIR/findings/$t"
  echo failed >"$BUILD_DIR/findings/$t.status"
  # The target's own temporary folder: libFuzzer ends a timed run without the process's exit
  # handlers, so the files a target writes are removed here.
  local tmp
  tmp="$(realpath -m "$BUILD_DIR/tmp/$t")"
  rm -rf "$tmp"
  mkdir -p "$tmp"
  local length=(-max_total_time="$SECONDS_EACH")
  [ "$SECONDS_EACH" = 0 ] && length=(-runs=0)
  if TMPDIR="$tmp" "$BUILD_DIR/fuzz/fuzz_$t" "${length[@]}" -timeout=20 -rss_limit_mb=2560 -max_len=65536 \
       -print_final_stats=1 -artifact_prefix="$BUILD_DIR/findings/$t/" \
       "$BUILD_DIR/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    echo "fuzz $t: ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?') runs)"
    echo ok >"$BUILD_DIR/findings/$t.status"
    rm -rf "$tmp"
  else
    echo "fuzz $t: FAILED; input and log:" >&2
    ls "$BUILD_DIR/findings/$t/" >&2
    tail -n 60 "$log" >&2
    return 1
  fi
}

for t in "${targets[@]}"; do
  [ -f "fuzz/${t}_fuzz.cpp" ] || { echo "fuzz.sh: no target $t" >&2; exit 2; }
done
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  run_one "$t" &
done
wait
failed=0
for t in "${targets[@]}"; do
  [ "$(cat "$BUILD_DIR/findings/$t.status")" = ok ] || failed=1
done
exit "$failed"
