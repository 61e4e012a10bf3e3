#!/usr/bin/env bash
# Times recordtool sort and select as whole processes on 1,000,000 generated
# records, beside the shell tools doing the same job and cp as the floor, all
# in the same run, and prints the ratios against their targets:
#   sort:   at least 10 times faster than awk | sort | cut, at most 3 times cp
#   select: no slower than grep
#
# Build first (./test or ./run makes the Release build), then run:
#   bench/tool.sh [path/to/recordtool]
# RUNS=n sets the timed runs per figure (median, default 5); WORK=dir keeps
# the generated files in dir instead of a temporary folder.
#
# recordtool flushes its output to disk before it renames it into place (so
# that a crash cannot leave an empty file); cp and the shell tools do not.
# The figures say what that flush takes here: "cp + fdatasync" is cp followed
# by the same flush of the same bytes. WORK=/dev/shm/tool-bench shows the
# figures on a file system where the flush is free.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_setup recordtool src/tool/recordtool "${1:-}"
lines=1000000


calc() { awk "BEGIN { printf \"%.${2:-1}f\", $1 }"; }
verdict() { awk "BEGIN { print ($1) ? \"yes\" : \"NO\" }"; }

export BIN=$bin IN=$work/records.txt
[[ -s $IN ]] || generate "$lines" "$IN"
export SORTED=$work/sorted_tool.txt SELECTED=$work/selected_tool.txt

declare -A jobs=(
    [sort_tool]='"$BIN" sort "$IN" "$SORTED"'
    [sort_pipe]='awk '"'"'{print substr($0,31,1)+substr($0,34,1)+substr($0,37,1) "\t" $0}'"'"' "$IN" | sort -s -t"$(printf '"'"'\t'"'"')" -k1,1nr | cut -f2- > "$WORK_DIR/sorted_pipe.txt"'
    [select_tool]='"$BIN" select "V?lk?v" "$IN" "$SELECTED"'
    [select_grep]='grep -aE '"'"'^.{16}V.lk.v '"'"' "$IN" > "$WORK_DIR/selected_grep.txt"'
    [cp]='cp "$IN" "$WORK_DIR/copy.txt"'
    [cp_sync]='cp "$IN" "$WORK_DIR/copy.txt" && sync -d "$WORK_DIR/copy.txt"'
    # The same for the selection's size, to tell what its flush takes.
    [cp_selected]='cp "$SELECTED" "$WORK_DIR/copy_selected.txt"'
    [cp_selected_sync]='cp "$SELECTED" "$WORK_DIR/copy_selected.txt" && sync -d "$WORK_DIR/copy_selected.txt"'
)
export WORK_DIR=$work
order=(sort_tool sort_pipe select_tool select_grep cp cp_sync cp_selected cp_selected_sync)
declare -A ms
for job in "${order[@]}"; do ms[$job]=$(median_ms "${jobs[$job]}"); done

same() { if cmp -s "$1" "$2"; then echo "same bytes"; else echo "DIFFERENT"; fi; }
sort_check=$(same "$SORTED" "$work/sorted_pipe.txt")
select_check=$(same "$SELECTED" "$work/selected_grep.txt")

sync_sort=$(calc "${ms[cp_sync]} - ${ms[cp]}")
sync_select=$(calc "${ms[cp_selected_sync]} - ${ms[cp_selected]}")
sort_vs_pipe=$(calc "${ms[sort_pipe]} / ${ms[sort_tool]}")
sort_vs_cp=$(calc "${ms[sort_tool]} / ${ms[cp]}")
sort_vs_cp_sync=$(calc "${ms[sort_tool]} / ${ms[cp_sync]}")
sort_unsynced_vs_cp=$(calc "(${ms[sort_tool]} - $sync_sort) / ${ms[cp]}")
select_vs_grep=$(calc "${ms[select_grep]} / ${ms[select_tool]}")
select_unsynced_vs_grep=$(calc "${ms[select_grep]} / (${ms[select_tool]} - $sync_select)")

echo "recordtool vs shell tools: $lines records ($(($(stat -c %s "$IN") / 1000000)) MB), median of $runs runs,"
echo "$(nproc) cores, files in $work ($(df -T "$work" | awk 'NR == 2 { print $2 }'))"
echo
printf '%-28s %10s\n' job ms
printf '%-28s %10s\n' "recordtool sort" "${ms[sort_tool]}" "awk | sort | cut" "${ms[sort_pipe]}" \
    "recordtool select" "${ms[select_tool]}" "grep" "${ms[select_grep]}" \
    "cp" "${ms[cp]}" "cp + fdatasync" "${ms[cp_sync]}"
echo
printf '%-40s %7s  %-7s %s\n' ratio value target met
printf '%-40s %7s  %-7s %s\n' \
    "sort: (awk|sort|cut) / recordtool" "$sort_vs_pipe" ">= 10" "$(verdict "$sort_vs_pipe >= 10")" \
    "sort: recordtool / cp" "$sort_vs_cp" "<= 3" "$(verdict "$sort_vs_cp <= 3")" \
    "select: grep / recordtool" "$select_vs_grep" ">= 1" "$(verdict "$select_vs_grep >= 1")"
echo
echo "The flush to disk recordtool makes before its rename (estimated as cp + fdatasync - cp):"
printf '  %-38s %7s ms\n' "sorted output" "$sync_sort" "selected output" "$sync_select"
printf '  %-38s %7s\n' \
    "sort: recordtool / (cp + fdatasync)" "$sort_vs_cp_sync" \
    "sort: (recordtool - flush) / cp" "$sort_unsynced_vs_cp" \
    "select: grep / (recordtool - flush)" "$select_unsynced_vs_grep"
echo
echo "output check: sort vs awk|sort|cut: $sort_check; select vs grep: $select_check"
