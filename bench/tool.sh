#!/usr/bin/env bash
# Times recordtool sort and select as whole processes on 100,000 and
# 1,000,000 generated records, beside the shell tools doing the same job and
# cp (with and without the flush to disk) as the floor, all in the same run,
# and prints the ratios against their targets:
#   sort:   at most 1.25 times "cp + fdatasync" (on a disk), at least 10 times
#           faster than awk | sort | cut (on tmpfs: WORK=/dev/shm/...)
#   select: no slower than grep
#
# Build first (./test or ./run makes the Release build), then run:
#   bench/tool.sh [path/to/recordtool]
# RUNS=n sets the timed runs per figure (median, default 7); WORK=dir keeps
# the generated files in dir instead of a temporary folder; BEFORE=path times
# a second recordtool (an older build, say) in the same run.
#
# recordtool flushes its output to disk before it renames it into place (so
# that a crash cannot leave an empty file); cp and the shell tools do not.
# "cp + fdatasync" is cp followed by the same flush of the same bytes: the
# floor of a safe sort. WORK=/dev/shm/tool-bench shows the figures on a file
# system where the flush is free. The sort's ratio to that floor is also
# printed round by round (median and quartiles), which shows how far it
# strays on a busy or virtual machine.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_setup recordtool src/tool/recordtool "${1:-}"

calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
verdict() { awk "BEGIN { print ($1) ? \"yes\" : \"NO\" }"; }

export BIN=$bin BEFORE_BIN=${BEFORE:-} WORK_DIR=$work
declare -A jobs=(
    [sort_tool]='"$BIN" sort "$IN" "$WORK_DIR/sorted_tool.txt"'
    [sort_before]='"$BEFORE_BIN" sort "$IN" "$WORK_DIR/sorted_before.txt"'
    [sort_pipe]='awk '"'"'{print substr($0,31,1)+substr($0,34,1)+substr($0,37,1) "\t" $0}'"'"' "$IN" | sort -s -t"$(printf '"'"'\t'"'"')" -k1,1nr | cut -f2- > "$WORK_DIR/sorted_pipe.txt"'
    [select_tool]='"$BIN" select "V?lk?v" "$IN" "$WORK_DIR/selected_tool.txt"'
    [select_before]='"$BEFORE_BIN" select "V?lk?v" "$IN" "$WORK_DIR/selected_before.txt"'
    [select_grep]='grep -aE '"'"'^.{16}V.lk.v '"'"' "$IN" > "$WORK_DIR/selected_grep.txt"'
    [cp]='cp "$IN" "$WORK_DIR/copy.txt"'
    [cp_sync]='cp "$IN" "$WORK_DIR/copy_synced.txt" && sync -d "$WORK_DIR/copy_synced.txt"'
)
order=(sort_tool sort_pipe select_tool select_grep cp cp_sync)
[[ -n $BEFORE_BIN ]] && order+=(sort_before select_before)
# The jobs whose times are set side by side take turns (medians_in_turns):
# the sort with its floor, the selection with grep. The pipeline, seconds
# long, runs on its own.
# Each job replaces its own output of the round before, as the sort does:
# a file that another job wrote and flushed moments before is quicker to
# replace (at 100,000 records, 1 ms of a 10 ms copy on the development
# machine's disk), which made the floor look cheaper than it is.
groups=("sort_tool cp cp_sync" "select_tool select_grep" "sort_pipe")
[[ -n $BEFORE_BIN ]] && groups=("sort_tool cp cp_sync sort_before" "select_tool select_grep select_before" "sort_pipe")

command_of() { echo "${jobs[$1]}"; }
same() { if cmp -s "$1" "$2"; then echo "same bytes"; else echo "DIFFERENT"; fi; }
declare -A ms turns
checks=()
sizes=(100000 1000000)
for n in "${sizes[@]}"; do
    export IN=$work/records_$n.txt
    [[ -s $IN ]] || generate "$n" "$IN"
    time_groups "$n" "${groups[@]}"
    checks+=("$n: sort vs pipeline $(same "$work/sorted_tool.txt" "$work/sorted_pipe.txt"), select vs grep $(same "$work/selected_tool.txt" "$work/selected_grep.txt")")
done

echo "recordtool vs shell tools, median of $runs runs, $(nproc) cores, files in $work ($(df -T "$work" | awk 'NR == 2 { print $2 }'))"
echo "load: $(uptime)"
echo
print_medians ms
echo
printf '%-40s' ratio; for n in "${sizes[@]}"; do printf '%10s' "$n"; done; echo "  target"
row() {  # name target-test expr-with-N
    printf '%-40s' "$1"
    for n in "${sizes[@]}"; do
        local e v
        e=$(echo "$3" | sed "s/N/$n/g")
        v=$(calc "$(eval "echo \"$e\"")")
        printf '%7s %-3s' "$v" "$(verdict "$v $2")"
    done
    echo "  $2"
}
row "sort: recordtool / (cp + fdatasync)" "<= 1.25" '${ms[sort_tool_N]} / ${ms[cp_sync_N]}'
row "sort: (awk|sort|cut) / recordtool" ">= 10" '${ms[sort_pipe_N]} / ${ms[sort_tool_N]}'
row "select: grep / recordtool" ">= 1" '${ms[select_grep_N]} / ${ms[select_tool_N]}'
printf "%s" "sort: recordtool / (cp + fdatasync), round by round:"
for n in "${sizes[@]}"; do printf '\n  %9s: %s' "$n" "$(round_ratios "sort_tool_$n" "cp_sync_$n")"; done
echo
if [[ -n $BEFORE_BIN ]]; then
    row "sort: before / now" ">= 1" '${ms[sort_before_N]} / ${ms[sort_tool_N]}'
    row "select: before / now" ">= 1" '${ms[select_before_N]} / ${ms[select_tool_N]}'
fi
echo
echo "output check:"
printf '  %s\n' "${checks[@]}"
