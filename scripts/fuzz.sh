#!/usr/bin/env bash
# The libFuzzer harnesses of tests/fuzz, built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz.
#
#   scripts/fuzz.sh                 regression check: each harness replays its
#                                   seed corpus and fuzzes on a few seconds
#   scripts/fuzz.sh campaign [--time SECONDS | --runs N] [--max-len BYTES] [--jobs J] [HARNESS...]
#                                   a long campaign (default 1 hour a harness,
#                                   harnesses one after another, J at a time);
#                                   the grown corpus, crashes and a log of each
#                                   harness go to build-fuzz/campaign/HARNESS
#   scripts/fuzz.sh seeds HARNESS [N]
#                                   renews the harness's seed corpus in the tree:
#                                   the N inputs (default 40) of its campaign
#                                   corpus and seeds that reach most on their own
#   scripts/fuzz.sh list            the harnesses
#
# A crash input reproduces with build-fuzz/tests/fuzz/HARNESS FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-fuzz

configure() {
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DQVM_FUZZ=ON -DQVM_SANITIZE=ON -DQVM_BUILD_GUI=OFF -DQVM_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
  # The harnesses only: the programs and their manual pages are not needed.
  mapfile -t targets < <(harnesses)
  cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
}

harnesses() {
  sed -n 's/^qvm_add_fuzzer(\([a-z0-9_]*\).*/\1/p' tests/fuzz/CMakeLists.txt
}

case "${1:-check}" in
  check)
    configure
    ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
    ;;
  list)
    harnesses
    ;;
  campaign)
    shift
    limit=(-max_total_time=3600)
    jobs=1
    maxlen=()
    names=()
    while (($#)); do
      case "$1" in
        --time) limit=(-max_total_time="$2"); shift 2 ;;
        --runs) limit=(-runs="$2"); shift 2 ;;
        --max-len) maxlen=(-max_len="$2"); shift 2 ;;
        --jobs) jobs="$2"; shift 2 ;;
        *) names+=("$1"); shift ;;
      esac
    done
    ((${#names[@]})) || mapfile -t names < <(harnesses)
    configure
    run_one() {
      local name="$1"; shift
      local tree="$PWD" dir="$PWD/$build/campaign/$name"
      mkdir -p "$dir/corpus"
      # Run in the harness's own folder: whatever a fuzzed input makes the
      # code under test write lands there, not in the tree.
      (cd "$dir" && "$tree/$build/tests/fuzz/$name" "$@" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$dir/" "$dir/corpus" "$tree/tests/fuzz/corpus/$name" >"$dir/log" 2>&1) || true
      local runs crashes
      runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
      crashes=$(find "$dir" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' -o -maxdepth 1 -name 'timeout-*' | wc -l)
      printf '%-24s %12s executions  %3d findings  (%s)\n' "$name" "${runs:-?}" "$crashes" "$dir"
    }
    # Speed over report detail in a long run: no allocation stacks in a report,
    # no fill of new blocks, and a small quarantine (a block freed is still
    # caught when used within the same input). A finding is replayed with the
    # defaults for its full report.
    export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=4:malloc_context_size=0:max_malloc_fill_size=0}"
    export -f run_one
    export build
    printf '%s\n' "${names[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "${limit[@]}" "${maxlen[@]}"
    ;;
  seeds)
    name="${2:?usage: scripts/fuzz.sh seeds HARNESS [N]}"
    keep="${3:-40}"
    configure >/dev/null
    bin="$build/tests/fuzz/$name"
    seeds="tests/fuzz/corpus/$name"
    pool="$build/seeds/$name"
    rm -rf "$pool"; mkdir -p "$pool/merged" "$seeds" "$build/campaign/$name/corpus"
    # The smallest set of inputs that reaches all the pool reaches...
    "$bin" -merge=1 "$pool/merged" "$seeds" "$build/campaign/$name/corpus" >/dev/null 2>&1
    # ...and of that, the inputs that reach most on their own.
    for f in "$pool"/merged/*; do
      rm -rf "$pool/one"; mkdir "$pool/one"; cp "$f" "$pool/one/"
      ft=$("$bin" -runs=0 "$pool/one" 2>&1 | sed -n 's/.*INITED.* ft: \([0-9]*\).*/\1/p' | tail -1)
      echo "${ft:-0} $f"
    done >"$pool/reach"
    sort -rn "$pool/reach" >"$pool/ranked"
    head -n "$keep" "$pool/ranked" | cut -d' ' -f2- >"$pool/chosen"
    rm -f "$seeds"/*
    mkdir -p "$seeds"
    while read -r f; do cp "$f" "$seeds/"; done <"$pool/chosen"
    echo "$name: $(ls "$seeds" | wc -l) seeds in $seeds"
    ;;
  *)
    sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'
    exit 64
    ;;
esac
