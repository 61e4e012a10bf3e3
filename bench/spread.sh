#!/usr/bin/env bash
# Times the index pass of a file read where it lies (Document::LoadFromDescriptor)
# spread over threads against the same pass on the calling thread alone, in
# turns, in the same run (bench_document load-on). Prints for each file the
# medians, the ratio and the threads the spread pass took, with the peak
# growth of the resident set.
#
# Build first (cmake --preset release && cmake --build --preset release -j6 --target bench_document), then:
#   bench/spread.sh [path/to/bench_document, or '' for the Release build's] [FILE...]
# Without files, 1,000,000 and 10,000,000 generated records (in WORK). The
# first load of each file is not timed: it brings the file into the page
# cache. RUNS=n sets the runs per figure (median, default 7).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_setup bench_document bench/bench_document "${1:-}"
shift || true

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

files=("$@")
if [[ ${#files[@]} -eq 0 ]]; then
    [[ -s $work/r1m.txt ]] || generate 1000000 "$work/r1m.txt"
    [[ -s $work/r10m.txt ]] || generate 10000000 "$work/r10m.txt"
    # Written long ago: a file written moments ago may be read in instead.
    touch -d '1 hour ago' "$work/r1m.txt" "$work/r10m.txt"
    files=("$work/r1m.txt" "$work/r10m.txt")
fi

printf '%-40s %12s %12s %7s %8s %14s %14s\n' file "one thread" spread ratio threads "peak one KiB" "peak spread"
for f in "${files[@]}"; do
    "$bin" load-on 0 "$f" >/dev/null
    one=() spread=()
    for ((r = 0; r < runs; r++)); do
        one+=("$("$bin" load-on 1 "$f")")
        spread+=("$("$bin" load-on 0 "$f")")
    done
    a=$(printf '%s\n' "${one[@]}" | awk '{ print $1 }' | median)
    b=$(printf '%s\n' "${spread[@]}" | awk '{ print $1 }' | median)
    ma=$(printf '%s\n' "${one[@]}" | awk '{ print $2 }' | median)
    mb=$(printf '%s\n' "${spread[@]}" | awk '{ print $2 }' | median)
    threads=$(printf '%s\n' "${spread[@]}" | awk '{ print $5 }' | median)
    printf '%-40s %9.1f ms %9.1f ms %7.2f %8s %14s %14s\n' "$(basename "$f")" "$a" "$b" \
        "$(awk -v a="$a" -v b="$b" 'BEGIN { print a / b }')" "$threads" "$ma" "$mb"
done
