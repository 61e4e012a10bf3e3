#!/usr/bin/env bash
# Sets two builds side by side in the same run: the figures of bench_document,
# bench_records, recordtool and bench_window (offscreen) from an older build
# (BEFORE_DIR, holding those four binaries) and from this build, one run of
# each in turns, medians, and the ratio now/before for each. A refactor should
# show ratios about 1; the per-figure targets stay with document.sh,
# records.sh, tool.sh and window.sh.
#
#   mkdir before && cp build/release/bench/bench_{document,records,window} build/release/src/tool/recordtool before/
#   (change the code, build again)
#   bench/before_after.sh before
# RUNS=n sets the runs per figure (median, default 5); WORK=dir keeps the
# generated files.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
old=$(cd "${1:?usage: before_after.sh BEFORE_DIR}" && pwd)
bench_setup bench_window bench/bench_window "${2:-}"
new_bench=$(dirname "$bin")
new_tool=$(cd "$new_bench/../src/tool" && pwd)
export QT_QPA_PLATFORM=offscreen

# what OLD NEW ARGS...: both binaries with ARGS in turns; each prints a line
# of figures. Prints a row per column: its medians before and now, and the ratio.
figures() {
    local what=$1 before=$2 now=$3 a b c n
    shift 3
    : >"$work/a.txt"
    : >"$work/b.txt"
    for ((r = 0; r < runs; r++)); do
        sync
        "$before" "$@" 2>/dev/null | head -1 >>"$work/a.txt"
        sync
        "$now" "$@" 2>/dev/null | head -1 >>"$work/b.txt"
    done
    n=$(awk '{ print NF }' "$work/a.txt" | head -1)
    for ((c = 1; c <= n; c++)); do
        a=$(awk -v c=$c '{ print $c }' "$work/a.txt" | median)
        b=$(awk -v c=$c '{ print $c }' "$work/b.txt" | median)
        [[ $a =~ ^[0-9.]+$ && $b =~ ^[0-9.]+$ ]] || continue
        printf '| %s | %s | %s | %s | %s |\n' "$what" "$c" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 1) }')"
    done
}

# what OLD NEW ARGS...: the whole process's wall time (ms), in turns.
wall() {
    local what=$1 before=$2 now=$3 t
    shift 3
    mapfile -t t < <(medians_in_turns "\"$before\" $*" "\"$now\" $*")
    printf '| %s | wall ms | %s | %s | %s |\n' "$what" "${t[0]}" "${t[1]}" "$(ratio "${t[1]}" "${t[0]}")"
}

in1=$work/r100k.txt in2=$work/r1m.txt
[[ -s $in1 ]] || generate 100000 "$in1"
[[ -s $in2 ]] || generate 1000000 "$in2"

echo "before ($old) and now ($new_bench), in turns, median of $runs runs, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "columns: bench_document load = ms, peak KiB growth, own KiB; ops = ns per insert, delete, LinesGet, LineOf;"
echo "undo = edits ms, undo ms, redo ms, history KiB, document KiB, pieces; bench_window = ms, peak KiB"
echo
echo '| figure | column | before | now | now/before |'
echo '|---|---|---|---|---|'
for f in "$in1" "$in2"; do
    n=$(basename "$f" .txt)
    figures "document load $n" "$old/bench_document" "$new_bench/bench_document" load "$f"
    figures "document ops $n" "$old/bench_document" "$new_bench/bench_document" ops "$f"
done
figures "document save r1m" "$old/bench_document" "$new_bench/bench_document" save "$in2" "$work/saved.txt"
figures "document undo r1m" "$old/bench_document" "$new_bench/bench_document" undo "$in2"
for f in "$in1" "$in2"; do
    n=$(basename "$f" .txt)
    for t in recordtool bench_records; do
        [[ $t == recordtool ]] && now=$new_tool/$t || now=$new_bench/$t
        wall "$t sort $n" "$old/$t" "$now" sort "\"$f\"" "\"$work/sorted.txt\""
        wall "$t select $n" "$old/$t" "$now" select "'V?lk?v'" "\"$f\"" "\"$work/selected.txt\""
    done
done
for f in "$in1" "$in2"; do
    n=$(basename "$f" .txt)
    for s in open select type ctrl-end pgdn copy; do
        figures "window $s $n" "$old/bench_window" "$bin" "$s" "$f"
    done
    figures "window saveas $n" "$old/bench_window" "$bin" saveas "$f" "$work/saved.txt"
    figures "window sort $n" "$old/bench_window" "$bin" sort "$f" "$work/sorted.txt"
done
