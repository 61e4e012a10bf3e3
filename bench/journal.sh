#!/usr/bin/env bash
# What the recovery journal costs in the real main window (bench_journal,
# offscreen), each figure beside its floor without the journal, measured in
# turns in the same run, on 1,000,000 generated records (about 50 MB):
#   - a typed character at the end, until repainted (median of 50 keys a run;
#     the first key of a journal, which sums up the text it starts from, apart);
#   - Ctrl+V of the 50 MB, until repainted (and until the journal has it on disk);
#   - the text rebuilt from the file and a journal of 1,000 edits, against one
#     Открыть of the file;
#   - the journal's size after 1,000 typed characters, each in a record of its
#     own, into the empty editor and at the end of the 50 MB file.
# Targets: typing <= 1.1x, paste <= 1.5x, recovery <= 2x, a few dozen KB.
#
# Build first (./test or ./run makes the Release build), then run:
#   bench/journal.sh [path/to/bench_journal]
# RUNS=n sets the runs per figure (median, default 7); WORK=dir keeps the
# generated file and the journals in dir instead of a temporary folder, whose
# disk is the one the journal is made durable on.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_setup bench_journal bench/bench_journal "${1:-}"
export QT_QPA_PLATFORM=offscreen

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
col() { awk -v c="$1" '{ print $c }' | median; }

IN=$work/records_1000000.txt
[[ -s $IN ]] || generate 1000000 "$IN"
state=$work/state
rm -rf "$state"

declare -A v
# A scenario with the journal and its floor without, in turns: a machine that
# slows down during the run weighs on both alike.
paired() {  # key scenario floor-scenario [args...]
    local key=$1 with=$2 without=$3 a b
    shift 3
    a=$(for ((r = 0; r < runs; r++)); do
        sync
        "$bin" "$with" "$IN" "$state" 2>/dev/null
        rm -rf "$state"
        sync
        "$bin" "$without" "$IN" 2>/dev/null >&3
    done 3>"$work/floor.txt")
    b=$(cat "$work/floor.txt")
    v[${key}]=$(col 1 <<<"$a")
    v[${key}_mem]=$(col 2 <<<"$a")
    v[${key}_3]=$(col 3 <<<"$a")
    v[${key}_floor]=$(col 1 <<<"$b")
    v[${key}_floor_mem]=$(col 2 <<<"$b")
    v[${key}_floor_3]=$(col 3 <<<"$b")
}

paired type type type-plain
paired paste paste paste-plain

# Recovery: one journal of 1,000 edits, put back before each run (a recovery
# takes it over, and the normal end that follows removes it).
journal=$("$bin" make "$state" "$IN" 1000 2>/dev/null)
cp "$journal" "$work/pristine.journal"
rec=$(for ((r = 0; r < runs; r++)); do
    cp "$work/pristine.journal" "$journal"
    sync
    "$bin" recover "$IN" "$state" 2>/dev/null
    sync
    "$bin" open "$IN" 2>/dev/null >&3
done 3>"$work/floor.txt")
v[recover]=$(col 1 <<<"$rec")
v[recover_mem]=$(col 2 <<<"$rec")
v[open]=$(col 1 <"$work/floor.txt")
v[open_mem]=$(col 2 <"$work/floor.txt")
v[journal_kib]=$(( $(stat -c %s "$work/pristine.journal") / 1024 ))
rm -rf "$state"

read -r v[size_empty] _ <<<"$("$bin" size "$state" 2>/dev/null)"
rm -rf "$state"
read -r v[size_file] _ <<<"$("$bin" size "$state" "$IN" 2>/dev/null)"
rm -rf "$state"

echo "bench_journal, offscreen, median of $runs runs, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "file: 1,000,000 records, $(( $(stat -c %s "$IN") / 1024 / 1024 )) MiB; journals in $work"
echo
echo '| what | with the journal | floor: without | ratio | target |'
echo '|---|---|---|---|---|'
printf '| a typed character at the end, until repainted (ms) | %s | %s | %s | <= 1.1 |\n' "${v[type]}" "${v[type_floor]}" \
    "$(ratio "${v[type]}" "${v[type_floor]}")"
printf '| Ctrl+V of 50 MB, until repainted (ms) | %s | %s | %s | <= 1.5 |\n' "${v[paste]}" "${v[paste_floor]}" \
    "$(ratio "${v[paste]}" "${v[paste_floor]}")"
printf '| the same, peak memory (KiB) | %s | %s | %s | |\n' "${v[paste_mem]}" "${v[paste_floor_mem]}" \
    "$(ratio "${v[paste_mem]}" "${v[paste_floor_mem]}")"
printf '| recovery of the file and 1,000 edits, until repainted (ms) | %s | Открыть: %s | %s | <= 2 |\n' "${v[recover]}" \
    "${v[open]}" "$(ratio "${v[recover]}" "${v[open]}")"
printf '| the same, peak memory (KiB) | %s | %s | %s | |\n' "${v[recover_mem]}" "${v[open_mem]}" \
    "$(ratio "${v[recover_mem]}" "${v[open_mem]}")"
echo
printf 'the first typed character (with the journal, it starts the thread summing up the 50 MB): %s ms, without: %s ms\n' \
    "${v[type_3]}" "${v[type_floor_3]}"
printf 'the paste in the journal and on disk (fdatasync), from the key: %s ms\n' "${v[paste_3]}"
printf 'journal of 1,000 edits over the file: %s KiB\n' "${v[journal_kib]}"
printf 'journal after 1,000 typed characters, a record each: %s bytes into the empty editor, %s bytes at the end of the file (target: a few dozen KB)\n' \
    "${v[size_empty]}" "${v[size_file]}"
