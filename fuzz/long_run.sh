#!/usr/bin/env bash
# The long fuzzing run: every target (or those named) at once, one process each, for SECONDS
# (default 3700, a CPU-hour), then each grown corpus merged into a fresh minimal one.
#
#   fuzz/long_run.sh BUILD_DIR [SECONDS] [TARGET...]
#
# BUILD_DIR is a clang build with -DMORVELL_FUZZ=ON. Each target writes only under BUILD_DIR:
# corpus/<name> (its own corpus, first, so new inputs land there; fuzz/corpus/<name> is read
# as seeds after it), logs/<name>.log, artifacts/<name>/ (crashes, timeouts, out-of-memory
# inputs) and merged/<name> (the minimal corpus to pick committed inputs from). UBSan findings
# stop a run like ASan's do.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=${2:-3700}
shift $(($# >= 2 ? 2 : $#))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for f in "$build"/bin/fuzz_*; do targets+=("$(basename "$f" | sed 's/^fuzz_//')"); done
fi
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
mkdir -p "$build/logs"
pids=()
for n in "${targets[@]}"; do
    mkdir -p "$build/corpus/$n" "$build/artifacts/$n"
    (cd "$build/artifacts/$n" &&
     "$build/bin/fuzz_$n" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
         -artifact_prefix="$build/artifacts/$n/" "$build/corpus/$n" "$here/corpus/$n" \
         > "$build/logs/$n.log" 2>&1) &
    pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
for n in "${targets[@]}"; do
    rm -rf "$build/merged/$n"
    mkdir -p "$build/merged/$n"
    "$build/bin/fuzz_$n" -merge=1 "$build/merged/$n" "$build/corpus/$n" "$here/corpus/$n" \
        > "$build/logs/$n.merge.log" 2>&1 || status=1
    echo "$n: $(grep -a 'stat::number_of_executed_units' "$build/logs/$n.log" | awk '{print $2}') executions," \
         "$(grep -a -E '^#[0-9]+' "$build/logs/$n.log" | tail -1 | grep -o 'cov: [0-9]* ft: [0-9]*')," \
         "$(ls "$build/merged/$n" | wc -l) inputs merged, $(find "$build/artifacts/$n" -type f | wc -l) findings"
done
exit $status
