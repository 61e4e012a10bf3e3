#!/usr/bin/env bash
# Times the editor's document (bench_document, one scenario per process)
# against floors measured in the same run, in turns: loading against reading
# the file and counting its line ends with memchr, saving against the output
# writer given the same bytes at once; edits, LinesGet and LineOf at random
# places in 100,000 and 1,000,000 records; 100,000 random edits undone and
# redone. Prints the table with the ratios and their targets.
#
# Build first, then run:
#   cmake --preset release -DPROJECT1_BUILD_APP=OFF && cmake --build --preset release -j2 --target bench_document
#   bench/document.sh [path/to/bench_document]
# RUNS=n sets the runs per figure (median, default 5); WORK=dir keeps the
# generated files in dir instead of a temporary folder. Saves flush to disk
# (core::OutputFile syncs), so the save figures depend on the disk of WORK.
# With PROJECT1_BUILD_APP on, bench_settext beside bench_document times
# QPlainTextEdit::setPlainText of the same text for comparison (not on the
# 8 MB of line breaks, where it takes about a minute a run).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_setup bench_document bench/bench_document "${1:-}"
settext=$(dirname "$bin")/bench_settext

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
col() { awk -v c="$1" '{ print $c }' | median; }

declare -A v
# A scenario and its floor in turns, so that a machine that slows down during
# the run weighs on both alike. Sets v[KEY_FILE] (ms), v[KEY_mem_FILE] (KiB).
paired() {  # key floorkey scenario floorscenario name file [out]
    local a b
    a=$(for ((r = 0; r < runs; r++)); do sync; "$bin" "$3" "$6" ${7:+"$7"}; sync; "$bin" "$4" "$6" ${7:+"$7"} >&3; done 3>"$work/floor.txt")
    b=$(cat "$work/floor.txt")
    v[${1}_$5]=$(col 1 <<<"$a")
    v[${1}_mem_$5]=$(col 2 <<<"$a")
    v[${1}_own_$5]=$(col 3 <<<"$a")
    v[${2}_$5]=$(col 1 <<<"$b")
    v[${2}_mem_$5]=$(col 2 <<<"$b")
}
runs_of() { for ((r = 0; r < runs; r++)); do "$bin" "$@"; done; }

files=(r100k r1m lf8m)
[[ -s $work/r100k.txt ]] || generate 100000 "$work/r100k.txt"
[[ -s $work/r1m.txt ]] || generate 1000000 "$work/r1m.txt"
# 8 MB of nothing but line breaks: a line per byte, the worst case for a line index.
[[ -s $work/lf8m.txt ]] || head -c 8388608 /dev/zero | tr '\0' '\n' >"$work/lf8m.txt"

for f in "${files[@]}"; do
    file=$work/$f.txt
    v[size_$f]=$(($(stat -c %s "$file") / 1024))
    paired load floor load floor "$f" "$file"
    v[loadbytes_$f]=$(runs_of load-bytes "$file" | col 1)
    v[reload_$f]=$(runs_of reload "$file" | col 1)
    v[reloadok_$f]=$("$bin" reload "$file" | awk '{ print $2 }')
    if [[ -x $settext && $f != lf8m ]]; then  # the widget takes about a minute on lf8m
        v[settext_$f]=$(for ((r = 0; r < runs; r++)); do QT_QPA_PLATFORM=offscreen "$settext" "$file" 2>/dev/null; done | col 1)
    fi
done
for f in r100k r1m; do
    out=$(runs_of ops "$work/$f.txt")
    for i in 1 2 3 4; do v[op${i}_$f]=$(col $i <<<"$out"); done
done
paired save savefloor save save-floor r1m "$work/r1m.txt" "$work/saved.txt"
undo=$(runs_of undo "$work/r1m.txt")

echo "bench_document, median of $runs runs, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), files in $work"
echo
echo "load (LoadFromDescriptor) against the floor: read the file, count its LF with memchr"
printf '%-6s %9s %9s %9s %11s %9s %11s %13s %9s\n' file KiB load_ms floor_ms load/floor target bytes_ms reload_ms reload
for f in "${files[@]}"; do
    target="<= 2"; [[ $f == lf8m ]] && target="<= 3"
    printf '%-6s %9s %9s %9s %11s %9s %11s %13s %9s\n' "$f" "${v[size_$f]}" "${v[load_$f]}" "${v[floor_$f]}" \
        "$(ratio "${v[load_$f]}" "${v[floor_$f]}")" "$target" "${v[loadbytes_$f]}" "${v[reload_$f]}" "${v[reloadok_$f]}"
done
echo "  bytes_ms: Load(bytes) of the bytes in memory, without the read; reload_ms: Load of the same bytes again"
echo "  (no change: ${v[reloadok_r1m]})"
echo
echo "memory after load: peak resident growth, and the document's own accounting (KiB)"
printf '%-6s %9s %11s %9s %11s %9s\n' file file_KiB peak_KiB peak/file own_KiB target
for f in "${files[@]}"; do
    target="-"; [[ $f == r1m ]] && target="<= 1.3"
    printf '%-6s %9s %11s %9s %11s %9s\n' "$f" "${v[size_$f]}" "${v[load_mem_$f]}" \
        "$(ratio "${v[load_mem_$f]}" "${v[size_$f]}")" "${v[load_own_$f]}" "$target"
done
if [[ -x $settext ]]; then
    echo
    echo "QPlainTextEdit::setPlainText of the same text, decoded before the clock starts (bench_settext),"
    echo "against Load(bytes) of the bytes in memory (target: >= 20x faster) and against the whole load from the file"
    for f in r100k r1m; do
        printf '  %-6s %10s ms, %sx Load(bytes), %sx LoadFromDescriptor\n' "$f" "${v[settext_$f]}" \
            "$(ratio "${v[settext_$f]}" "${v[loadbytes_$f]}")" "$(ratio "${v[settext_$f]}" "${v[load_$f]}")"
    done
fi
echo
echo "at random places, ns per operation (20,000 each), growth 100k -> 1M records (target <= 1.5)"
printf '%-10s %9s %9s %8s\n' op 100k 1M growth
i=1
for op in insert delete LinesGet LineOf; do
    printf '%-10s %9s %9s %8s\n' "$op" "${v[op${i}_r100k]}" "${v[op${i}_r1m]}" "$(ratio "${v[op${i}_r1m]}" "${v[op${i}_r100k]}")"
    i=$((i + 1))
done
echo
echo "save of 1M records: ForEachSaveSpan into core::OutputFile against one OutputFile::Write of the same bytes"
printf '  save %s ms, floor %s ms, save/floor %s (target <= 1.2)\n' "${v[save_r1m]}" "${v[savefloor_r1m]}" \
    "$(ratio "${v[save_r1m]}" "${v[savefloor_r1m]}")"
cmp -s "$work/r1m.txt" "$work/saved.txt" && echo "  saved file: OK" || echo "  saved file: MISMATCH"
echo
echo "100,000 random edits in 1M records, then undo all, then redo all"
printf '  edits %s ms, undo all %s ms, redo all %s ms; history %s KiB, document %s KiB, %s pieces; text at both ends: %s\n' \
    "$(col 1 <<<"$undo")" "$(col 2 <<<"$undo")" "$(col 3 <<<"$undo")" "$(col 4 <<<"$undo")" "$(col 5 <<<"$undo")" \
    "$(col 6 <<<"$undo")" "$(awk '{ print $7 }' <<<"$undo" | sort -u | tr '\n' ' ')"
