#!/usr/bin/env bash
# Times the real main window (bench_window, offscreen) on generated record
# files of 100,000 and 1,000,000 lines, each figure beside its floor or peer
# measured in the same run, and prints the table with the ratios.
#
# Build first (./test or ./run makes the Release build), then run:
#   bench/window.sh [path/to/bench_window]
# RUNS=n sets the runs per figure (median, default 5); WORK=dir keeps the
# generated files in dir instead of a temporary folder; TMPFS=dir names the
# memory file system Ctrl+A, Ctrl+C is set beside (default /dev/shm).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_setup bench_window bench/bench_window "${1:-}"
export QT_QPA_PLATFORM=offscreen

# Runs bench_window "$@" once and prints "ms KiB".
once() {
    # A file changed in the last moments is read again whatever the editor
    # holds (its stamp could miss a change); a user's file is older.
    [[ $1 == sort-inplace ]] && cp "$IN" "$work/inplace.txt" && sync && sleep 0.2
    sync
    "$bin" "$@" 2>/dev/null
}

# Median time and peak memory of a scenario over $runs runs: "ms KiB".
window() {
    local out
    out=$(for ((r = 0; r < runs; r++)); do once "$@"; done)
    echo "$(awk '{ print $1 }' <<<"$out" | median) $(awk '{ print $2 }' <<<"$out" | median)"
}

# A scenario and its floor run in turns, so that a machine that speeds up or
# slows down during the run weighs on both alike. Sets v[KEY_n], v[KEY_mem_n],
# v[FLOORKEY_n] and v[FLOORKEY_mem_n].
paired() {  # key floorkey scenario floorscenario file
    local a b
    a=$(for ((r = 0; r < runs; r++)); do once "$3" "$5"; once "$4" "$5" >&3; done 3>"$work/floor.txt")
    b=$(cat "$work/floor.txt")
    v[${1}_$n]=$(awk '{ print $1 }' <<<"$a" | median)
    v[${1}_mem_$n]=$(awk '{ print $2 }' <<<"$a" | median)
    v[${2}_$n]=$(awk '{ print $1 }' <<<"$b" | median)
    v[${2}_mem_$n]=$(awk '{ print $2 }' <<<"$b" | median)
}

pipeline='awk '"'"'{print substr($0,31,1)+substr($0,34,1)+substr($0,37,1) "\t" $0}'"'"' "$IN" | sort -s -t"$(printf '"'"'\t'"'"')" -k1,1nr | cut -f2- > "$work/peer.txt"'

# Select all and copy is set beside Сохранить как into memory (tmpfs), which
# writes the same text without waiting for a disk.
shm=$(mktemp -d "${TMPFS:-/dev/shm}/bench_window.XXXXXX")
trap 'rm -rf "$shm"; [[ -n ${WORK:-} ]] || rm -rf "$work"' EXIT

declare -A v
for n in 100000 1000000; do
    export IN=$work/records_$n.txt
    [[ -s $IN ]] || generate "$n" "$IN"
    paired open floor_open open floor-open "$IN"
    paired select floor_select select floor-select "$IN"
    read -r v[saveas_$n] _ <<<"$(window saveas "$IN" "$work/saved.txt")"
    v[cp_$n]=$(median_ms 'cp "$IN" "'"$work"'/copy.txt"')
    read -r v[sort_$n] _ <<<"$(window sort "$IN" "$work/sorted.txt")"
    v[pipeline_$n]=$(median_ms "$pipeline")
    read -r v[inplace_$n] _ <<<"$(window sort-inplace "$work/inplace.txt")"
    read -r v[type_$n] _ <<<"$(window type "$IN")"
    paired open2 floor_count open floor-count "$IN"
    read -r v[ctrlend_$n] _ <<<"$(window ctrl-end "$IN")"
    read -r v[pgdn_$n] _ <<<"$(window pgdn "$IN")"
    # The same with the record fields left unmarked: what the marks cost.
    read -r v[open_plain_$n] _ <<<"$(PROJECT1_NO_FIELD_MARKS=1 window open "$IN")"
    read -r v[type_plain_$n] _ <<<"$(PROJECT1_NO_FIELD_MARKS=1 window type "$IN")"
    read -r v[pgdn_plain_$n] _ <<<"$(PROJECT1_NO_FIELD_MARKS=1 window pgdn "$IN")"
    # The same with the status line left unread: what following the caret costs.
    read -r v[type_nostatus_$n] _ <<<"$(PROJECT1_NO_STATUS_LINE=1 window type "$IN")"
    read -r v[pgdn_nostatus_$n] _ <<<"$(PROJECT1_NO_STATUS_LINE=1 window pgdn "$IN")"
    read -r v[copy_$n] v[copy_mem_$n] <<<"$(window copy "$IN")"
    read -r v[saveas_shm_$n] _ <<<"$(window saveas "$IN" "$shm/saved.txt")"
done

# Files no record editor expects: 8 MB of line breaks, and one line of 100 MB.
breaks=$work/breaks.txt long=$work/longline.txt
[[ -s $breaks ]] || head -c 8000000 /dev/zero | tr '\0' '\n' >"$breaks"
[[ -s $long ]] || LC_ALL=C awk 'BEGIN { s = "word "; for (i = 0; i < 16; i++) s = s s; for (n = 0; n + length(s) <= 100000000; n += length(s)) printf "%s", s; printf "%s", substr(s, 1, 100000000 - n) }' >"$long"
n=breaks; paired open floor_open open floor-open "$breaks"
read -r v[open2_$n] v[open2_mem_$n] <<<"$(window open "$breaks")"
v[floor_count_$n]=$(window floor-count "$breaks" | awk '{ print $1 }')
n=long; read -r v[open_$n] v[open_mem_$n] <<<"$(window open "$long")"
v[floor_count_$n]=$(window floor-count "$long" | awk '{ print $1 }')
read -r v[type_$n] _ <<<"$(window type "$long")"
read -r v[ctrlend_$n] _ <<<"$(window ctrl-end "$long")"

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
row "Открыть, until shown (ms)" "read and count line ends" open2 floor_count ""
for n in 100000 1000000; do
    printf '| Ctrl+End, until repainted (ms) | %s | %s | none | | | < 16 |\n' "$n" "${v[ctrlend_$n]}"
    printf '| PgDn, until repainted (ms) | %s | %s | none | | | < 16 |\n' "$n" "${v[pgdn_$n]}"
done
row "Ctrl+A, Ctrl+C (ms)" "Сохранить как to tmpfs" copy saveas_shm "<= 2"
row "Открыть, fields marked (ms)" "fields not marked" open open_plain ""
row "one typed character, fields marked (ms)" "fields not marked" type type_plain ""
row "PgDn, fields marked (ms)" "fields not marked" pgdn pgdn_plain ""
row "one typed character, status line (ms)" "status line unread" type type_nostatus ""
row "PgDn, status line (ms)" "status line unread" pgdn pgdn_nostatus ""
for n in 100000 1000000; do
    printf '| Ctrl+A, Ctrl+C, peak memory (KiB) | %s | %s | | | | |\n' "$n" "${v[copy_mem_$n]}"
done
echo
echo '| file | Открыть until shown (ms) | peak KiB | setPlainText, bare editor (ms) | its KiB | read and count line ends (ms) |'
echo '|---|---|---|---|---|---|'
printf '| 8 MB of line breaks | %s | %s | %s | %s | %s |\n' "${v[open_breaks]}" "${v[open_mem_breaks]}" \
    "${v[floor_open_breaks]}" "${v[floor_open_mem_breaks]}" "${v[floor_count_breaks]}"
printf '| one line of 100 MB | %s | %s | not run (minutes) | | %s |\n' "${v[open_long]}" "${v[open_mem_long]}" \
    "${v[floor_count_long]}"
printf 'one line of 100 MB: a typed character %s ms, Ctrl+End %s ms (until repainted)\n' "${v[type_long]}" "${v[ctrlend_long]}"
echo
echo "growth 100,000 -> 1,000,000 lines (target <= ~11), beside the growth of the floor or peer:"
for pair in open:floor_open open_mem:floor_open_mem saveas:cp sort:pipeline inplace:open select:floor_select type: copy:saveas_shm; do
    key=${pair%%:*} floor=${pair#*:}
    printf '  %-9s %sx' "$key" "$(ratio "${v[${key}_1000000]}" "${v[${key}_100000]}")"
    [[ -n $floor ]] && printf '   (%s %sx)' "$floor" "$(ratio "${v[${floor}_1000000]}" "${v[${floor}_100000]}")"
    echo
done
