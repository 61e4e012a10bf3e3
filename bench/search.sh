#!/usr/bin/env bash
# Times finding text in the editor's document (bench_search) against memmem
# over the same bytes: a word on the last of 1,000,000 record lines found
# from the first (target: at most 2 times memmem), the same ignoring case,
# and a word on the first line found backward from the end; every line break
# counted and replaced by CR LF, against a memmem loop doing the same.
#
# Build first, then run:
#   cmake --preset release && cmake --build --preset release -j2 --target bench_search
#   bench/search.sh [path/to/bench_search]
# RUNS=n sets the rounds (median, default 7); WORK=dir keeps the generated
# file in dir instead of a temporary folder.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_setup bench_search bench/bench_search "${1:-}"

in=$work/search_1000000.txt
if [[ ! -s $in ]]; then
    generate 999999 "$in"
    # The last line alone holds the word sought forward; the first line's
    # number is sought backward.
    printf '%08d %-7s%-14s%d  %d  %d 2023-01-01\r\n' 1000000 Zoe Zyxwvutsr 1 2 3 >>"$in"
fi
echo "bench_search, $(nproc) cores, $(wc -l <"$in") lines in $work"
echo "load: $(uptime)"
RUNS=$runs "$bin" "$in" Zyxwvutsr "00000001 "
