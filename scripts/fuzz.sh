#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/<name>_fuzz.cpp) with clang into
# build-fuzz and runs each for the given number of seconds (default 30) on a
# copy of its seed corpus fuzz/corpus/<name>/; the repository's corpus is never
# written. Fails when a target crashes, leaks, times out on one input or runs
# out of memory; the input that did it is kept in build-fuzz/fuzz-findings/.
#
#   scripts/fuzz.sh [seconds]
#
# FUZZ_JOBS=n runs n targets at a time (default 1); FUZZ_TARGETS="a b" runs
# only those; FUZZ_BUILD=dir builds elsewhere than build-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
jobs=${FUZZ_JOBS:-1}
dir=${FUZZ_BUILD:-build-fuzz}

if [[ -n ${FUZZ_TARGETS:-} ]]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name%_fuzz}")
  done
fi

CC=clang CXX=clang++ cmake -S . -B "$dir" -DTZ61_BUILD_FUZZ=ON -DTZ61_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings="$dir/fuzz-findings"
mkdir -p "$findings"

# One target: a fresh copy of its seeds, the run, a summary line. The log is
# printed in full when the run fails.
run_one() {
  local name=$1 place="$work/$1"
  mkdir -p "$place/corpus" "$place/artifacts"
  if [[ -d fuzz/corpus/$name ]]; then cp -R "fuzz/corpus/$name/." "$place/corpus/"; fi
  local status=0
  "$dir/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$place/artifacts/" "$place/corpus" >"$place/log" 2>&1 || status=$?
  local done_line execs
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$place/log" | tail -n 1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$place/log")
  if ((status != 0)); then
    mkdir -p "$findings/$name"
    cp -R "$place/artifacts/." "$findings/$name/"
    cat "$place/log"
    echo "FAIL $name (exit $status); inputs kept in $findings/$name"
    return 1
  fi
  printf 'ok   %-14s %s s, %s executions, %s\n' "$name" "$seconds" "${execs:-?}" \
    "$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [^ ]+' <<<"$done_line" || true)"
}

failed=0
running=0
for name in "${targets[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done

if ((failed)); then
  echo "fuzzing found faults" >&2
  exit 1
fi
echo "fuzzing: ${#targets[@]} targets, $seconds s each, no faults"
