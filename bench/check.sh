#!/usr/bin/env bash
# Times recordtool check on 1,000,000 and 10,000,000 generated records (five
# of them with a bad score) beside grep -c over the same file, in the same
# run, and prints the ratios; the target is check no slower than grep -c.
# The peers: grep counting the lines that lack the three digits (the same
# job, as a regular expression), and grep -c '' counting lines (no job at
# all but finding line ends). Also check's peak memory, which stays the same
# whatever the file's size.
#
# Build first (./test or ./run makes the Release build), then run:
#   bench/check.sh [path/to/recordtool]
# RUNS=n sets the timed runs per figure (median, default 7); WORK=dir keeps
# the generated files in dir instead of a temporary folder.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_setup recordtool src/tool/recordtool "${1:-}"

export BIN=$bin WORK_DIR=$work
# Each writes its output to a file: GNU grep whose output is /dev/null stops
# at the first match.
declare -A jobs=(
    [check]='"$BIN" check "$IN" > "$WORK_DIR/check.out"; [ $? -eq 1 ]'
    [grep_same_job]='grep -c -v -E "^.{30}[0-9].{2}[0-9].{2}[0-9]" "$IN" > "$WORK_DIR/grep.out"'
    [grep_lines]='grep -c "" "$IN" > "$WORK_DIR/lines.out"'
)
order=(check grep_same_job grep_lines)
command_of() { echo "${jobs[$1]}"; }
declare -A ms turns rss
sizes=(1000000 10000000)
for n in "${sizes[@]}"; do
    export IN=$work/records_bad_$n.txt
    if [[ ! -s $IN ]]; then
        generate "$n" "$work/plain_$n.txt"
        # Five bad scores spread over the file.
        awk -v n="$n" 'BEGIN { RS = "\n"; ORS = "\n" } NR % int(n / 5) == 7 { $0 = substr($0, 1, 33) "o" substr($0, 35) } { print }' \
            "$work/plain_$n.txt" > "$IN"
        rm -f "$work/plain_$n.txt"
    fi
    found=$("$BIN" check "$IN" | wc -l || true)
    [[ $found -eq 5 ]] || { echo "check found $found bad lines in $IN, not 5" >&2; exit 1; }
    time_groups "$n" "check grep_same_job grep_lines"
    rss[$n]=$( { /usr/bin/time -f %M "$BIN" check "$IN" >/dev/null; } 2>&1 | tail -1 || true)
done

echo "recordtool check vs grep -c, median of $runs runs, $(nproc) cores, files in $work"
echo "load: $(uptime)"
echo
print_medians ms
printf '%-24s' "check peak RSS (KiB)"; for n in "${sizes[@]}"; do printf '%12s' "${rss[$n]}"; done; echo
echo
for n in "${sizes[@]}"; do
    echo "$n: check / grep -c -v -E (same job) $(ratio "${ms[check_$n]}" "${ms[grep_same_job_$n]}")," \
         "round by round $(round_ratios "check_$n" "grep_same_job_$n");" \
         "check / grep -c '' $(ratio "${ms[check_$n]}" "${ms[grep_lines_$n]}")"
done
