#!/usr/bin/env bash
# Times the real main window (bench_window, offscreen) on generated record
# files of 100,000 and 1,000,000 lines, each figure beside its floor or peer
# measured in the same run, and prints the table with the ratios.
#
# Build first (./test or ./run makes the Release build), then run:
#   bench/window.sh [path/to/bench_window]
# RUNS=n sets the runs per figure (median, default 3); WORK=dir keeps the
# generated files in dir instead of a temporary folder.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release/bench/bench_window}
if [[ ! -x $bin ]]; then
    echo "bench_window not found at $bin: build the release preset or pass its path" >&2
    exit 1
fi
runs=${RUNS:-3}
if [[ -n ${WORK:-} ]]; then
    work=$WORK
    mkdir -p "$work"
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
export LC_ALL=C QT_QPA_PLATFORM=offscreen
. "$here/common.sh"

# Median of a column (1: ms, 2: peak KiB) over $runs runs of bench_window.
window() {  # column scenario args...
    local col=$1
    shift
    for ((r = 0; r < runs; r++)); do
        [[ $1 == sort-inplace ]] && cp "$IN" "$work/inplace.txt"
        sync
        "$bin" "$@" 2>/dev/null
    done | awk -v c="$col" '{ print $c }' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}



pipeline='awk '"'"'{print substr($0,31,1)+substr($0,34,1)+substr($0,37,1) "\t" $0}'"'"' "$IN" | sort -s -t"$(printf '"'"'\t'"'"')" -k1,1nr | cut -f2- > "$work/peer.txt"'

declare -A v
for n in 100000 1000000; do
    export IN=$work/records_$n.txt
    [[ -s $IN ]] || generate "$n" "$IN"
    v[open_$n]=$(window 1 open "$IN")
    v[open_mem_$n]=$(window 2 open "$IN")
    v[floor_open_$n]=$(window 1 floor-open "$IN")
    v[floor_open_mem_$n]=$(window 2 floor-open "$IN")
    v[saveas_$n]=$(window 1 saveas "$IN" "$work/saved.txt")
    v[cp_$n]=$(median_ms 'cp "$IN" "'"$work"'/copy.txt"')
    v[sort_$n]=$(window 1 sort "$IN" "$work/sorted.txt")
    v[pipeline_$n]=$(median_ms "$pipeline")
    v[inplace_$n]=$(window 1 sort-inplace "$work/inplace.txt")
    v[select_$n]=$(window 1 select "$IN")
    v[floor_select_$n]=$(window 1 floor-select "$IN")
    v[type_$n]=$(window 1 type "$IN")
done

row() {  # what floor-name key floor-key target
    for n in 100000 1000000; do
        printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$1" "$n" "${v[${3}_$n]}" "$2" "${v[${4}_$n]}" \
            "$(ratio "${v[${3}_$n]}" "${v[${4}_$n]}")" "$5"
    done
}

echo "bench_window, offscreen, median of $runs runs, $(nproc) cores; times in ms, memory in KiB (VmHWM)"
echo
echo '| what | lines | figure | floor or peer | its figure | ratio | target |'
echo '|---|---|---|---|---|---|---|'
row "Открыть, until shown (ms)" "setPlainText, bare editor" open floor_open "<= 1.15"
row "Открыть, peak memory (KiB)" "setPlainText, bare editor" open_mem floor_open_mem "<= 1.15"
row "Сохранить как (ms)" "cp" saveas cp "<= 10"
row "Сортировка при выводе, to another file (ms)" "awk, sort, cut" sort pipeline "<= 0.5"
row "Сортировка при выводе, in place (ms)" "one Открыть" inplace open "<= 1.3"
row "Выбор по маске, until shown (ms)" "setPlainText of the selection" select floor_select "<= 1.3"
for n in 100000 1000000; do
    printf '| one typed character, until repainted (ms) | %s | %s | none | | | < 16 |\n' "$n" "${v[type_$n]}"
done
echo
echo "growth 100,000 -> 1,000,000 lines (target <= ~11):"
for key in open open_mem saveas sort inplace select type; do
    printf '  %-9s %sx\n' "$key" "$(ratio "${v[${key}_1000000]}" "${v[${key}_100000]}")"
done
