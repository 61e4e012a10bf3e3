#!/usr/bin/env bash
# Times the record commands of the core (bench_records) against the shell
# tools doing the same job, on generated record files of 100,000 and
# 1,000,000 lines, and checks that the sorted output is the same.
#
# Build first, then run:
#   cmake --preset release -DPROJECT1_BUILD_APP=OFF && cmake --build --preset release -j2
#   bench/records.sh [path/to/bench_records]
# RUNS=n sets the timed runs per figure (median, default 7); WORK=dir keeps
# the generated files in dir instead of a temporary folder; BEFORE=path times
# a second bench_records (an older build, say) in the same run.
# Needs only bash, mawk or gawk, coreutils and grep. Builds nothing.
#
# On a disk the core's figures include the flush to disk that every save
# makes (core::OutputFile syncs before it renames); the tools do not flush.
# "cp + fdatasync" shows what writing the same bytes safely costs on this
# disk, the floor of the core's sort. WORK=/dev/shm/records-bench shows the
# figures without that wait.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_setup bench_records bench/bench_records "${1:-}"



same_lines() {  # file file: equal once CR are dropped (the tools write LF ends)
    if cmp -s <(tr -d '\r' <"$1") <(tr -d '\r' <"$2"); then echo OK; else echo MISMATCH; fi
}

# Each command reads "$IN" and writes "$OUT".
sort_core='"$BIN" sort "$IN" "$OUT"'
sort_peer='awk '"'"'{print substr($0,31,1)+substr($0,34,1)+substr($0,37,1) "\t" $0}'"'"' "$IN" | sort -s -t"$(printf '"'"'\t'"'"')" -k1,1nr | cut -f2- > "$OUT"'
select_core='"$BIN" select "V?lk?v" "$IN" "$OUT"'
select_peer='grep -aE '"'"'^.{16}V.lk.v '"'"' "$IN" > "$OUT"'
# What the disk allows: the same bytes copied and flushed, as every save is.
copy_sync='cp "$IN" "$OUT" && sync -d "$OUT"'
sort_before='"$BEFORE_BIN" sort "$IN" "$OUT"'
select_before='"$BEFORE_BIN" select "V?lk?v" "$IN" "$OUT"'
export BIN=$bin BEFORE_BIN=${BEFORE:-}
# The jobs whose times are set side by side take turns (medians_in_turns):
# the sort with its floor, the selection with grep. The pipeline, seconds
# long, runs on its own. Each job writes a file of its own.
groups=("sort_core copy_sync" "select_core select_peer" "sort_peer")
[[ -n $BEFORE_BIN ]] && groups=("sort_core copy_sync sort_before" "select_core select_peer select_before" "sort_peer")

command_of() { echo "OUT=$work/${1}_$n.txt; ${!1}"; }
declare -A ms turns check phases
for n in 100000 1000000; do
    export IN=$work/records_$n.txt
    [[ -s $IN ]] || generate "$n" "$IN"
    time_groups "$n" "${groups[@]}"
    for task in sort select; do
        check[${task}_$n]=$(same_lines "$work/${task}_core_$n.txt" "$work/${task}_peer_$n.txt")
    done
    phases[$n]=$(RECORDS_BENCH_PHASES=1 "$bin" sort "$IN" "$work/phases_$n.txt" 2>&1 | tr -s ' ' | tr '\n' ',')
done

echo "bench_records vs shell tools, median of $runs runs, $(nproc) cores, files in $work ($(df -T "$work" | awk 'NR == 2 { print $2 }'))"
echo "load: $(uptime)"
printf '%-7s %9s %10s %10s %14s  %-10s %s\n' task lines core_ms peer_ms peer/core target output
for task in sort select; do
    target=">= 10"; [[ $task == select ]] && target=">= 1"
    for n in 100000 1000000; do
        printf '%-7s %9s %10s %10s %14s  %-10s %s\n' "$task" "$n" "${ms[${task}_core_$n]}" "${ms[${task}_peer_$n]}" \
            "$(ratio "${ms[${task}_peer_$n]}" "${ms[${task}_core_$n]}")" "$target" "${check[${task}_$n]}"
    done
done
echo
echo "growth 100k -> 1M (target <= ~11):"
for task in sort select; do
    printf '  %-7s core %sx, peer %sx\n' "$task" \
        "$(ratio "${ms[${task}_core_1000000]}" "${ms[${task}_core_100000]}")" \
        "$(ratio "${ms[${task}_peer_1000000]}" "${ms[${task}_peer_100000]}")"
done
echo
echo "the disk's share: cp + fdatasync of the input takes (target: the core sort at most 1.25x that)"
for n in 100000 1000000; do
    printf '  %9s lines: %8s ms; the core sort takes %sx that; round by round %s\n' "$n" "${ms[copy_sync_$n]}" \
        "$(ratio "${ms[sort_core_$n]}" "${ms[copy_sync_$n]}")" "$(round_ratios "sort_core_$n" "copy_sync_$n")"
done
if [[ -n $BEFORE_BIN ]]; then
    echo
    echo "before ($BEFORE_BIN) vs now:"
    for task in sort select; do
        for n in 100000 1000000; do
            printf '  %-7s %9s lines: before %8s ms, now %8s ms, before/now %s\n' "$task" "$n" \
                "${ms[${task}_before_$n]}" "${ms[${task}_core_$n]}" "$(ratio "${ms[${task}_before_$n]}" "${ms[${task}_core_$n]}")"
        done
    done
fi
echo
echo "core sort phases (one run):"
for n in 100000 1000000; do echo "  $n:${phases[$n]%,}"; done
