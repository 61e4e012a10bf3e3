#!/usr/bin/env bash
# Large files, against peers in the same run, in turns, medians:
#  - the program launched on a file, until it is idle (its CPU time stops
#    growing for half a second), and its peak memory (VmHWM), beside glogg
#    (a large-file viewer; Debian package glogg, skipped when it is missing)
#    and beside an older build of the program (BEFORE=dir holding its
#    project1, optional), at 1,000,000 and 10,000,000 records (about 50 MB
#    and 500 MB; LINES="..." sets other counts);
#  - Сохранить как of the open file (bench_window saveas) against cp and
#    fdatasync of the same file;
#  - Сортировка при выводе (bench_window sort) against `recordtool sort`.
# Each on an Xvfb of its own for the launches; offscreen for bench_window.
#
#   bench/large.sh [path/to/bench_window]
# RUNS=n sets the runs per figure (median, default 5); WORK=dir keeps the
# generated files.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bench_setup bench_window bench/bench_window "${1:-}"
build=$(cd "$(dirname "$bin")/.." && pwd)
ours=$build/src/app/project1
tool=$build/src/tool/recordtool
before=${BEFORE:+$BEFORE/project1}
glogg=$(command -v glogg || true)
lines=${LINES:-1000000 10000000}

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; [[ -n ${WORK:-} ]] || rm -rf "$work"' EXIT
for ((i = 0; i < 100; i++)); do
    [[ -e /tmp/.X11-unix/X${display#:} ]] && break
    sleep 0.1
done

# launch PROGRAM FILE: prints "<ms until idle> <peak KiB>". Idle: the CPU
# time (utime + stime, in ticks) unchanged over ten samples 50 ms apart, the
# time taken being that of the last change.
launch() {
    local state
    state=$(mktemp -d "$work/state.XXXX")
    local start now last ticks prev=-1 same=0 hwm
    start=$(date +%s%N)
    DISPLAY=$display XDG_STATE_HOME=$state XDG_CONFIG_HOME=$state HOME=$state "$1" "$2" >/dev/null 2>&1 &
    local pid=$!
    last=$start
    while kill -0 "$pid" 2>/dev/null; do
        sleep 0.05
        ticks=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo -1)
        now=$(date +%s%N)
        if [[ $ticks == "$prev" ]]; then
            ((++same >= 10)) && break
        else
            same=0
            prev=$ticks
            last=$now
        fi
    done
    hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -rf "$state"
    echo "$(((last - start) / 1000000)) $hwm"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), median of $runs runs in turns"
for n in $lines; do
    file=$work/r$n.txt
    [[ -s $file ]] || generate "$n" "$file"
    size=$(stat -c %s "$file")
    echo
    echo "$n records, $((size / 1048576)) MiB"
    names=(ours) progs=("$ours")
    [[ -n $before && -x $before ]] && names+=(before) progs+=("$before")
    [[ -n $glogg ]] && names+=(glogg) progs+=("$glogg")
    for i in "${!names[@]}"; do : >"$work/launch.$i"; done
    cat "$file" >/dev/null
    for ((r = 0; r < runs; r++)); do
        for i in "${!names[@]}"; do launch "${progs[i]}" "$file" >>"$work/launch.$i"; done
    done
    printf '| %-8s | %12s | %12s | %10s |\n' program "until idle ms" "peak MiB" "peak/file"
    for i in "${!names[@]}"; do
        t=$(awk '{ print $1 }' "$work/launch.$i" | median)
        m=$(awk '{ print $2 }' "$work/launch.$i" | median)
        eval "t_${names[i]}=$t m_${names[i]}=$m"
        printf '| %-8s | %12s | %12s | %10s |\n' "${names[i]}" "$t" "$((m / 1024))" \
            "$(awk -v m="$m" -v s="$size" 'BEGIN { printf "%.2f", m * 1024 / s }')"
    done
    if [[ -n $glogg ]]; then
        echo "ours/glogg: until idle $(ratio "$t_ours" "$t_glogg"), peak $(ratio "$m_ours" "$m_glogg")"
    fi
    if [[ -n $before && -x $before ]]; then
        echo "ours/before: until idle $(ratio "$t_ours" "$t_before"), peak $(ratio "$m_ours" "$m_before")"
    fi

    out=$work/out.txt
    : >"$work/saveas.txt"
    : >"$work/sort.txt"
    for ((r = 0; r < runs; r++)); do
        sync
        QT_QPA_PLATFORM=offscreen "$bin" saveas "$file" "$out" 2>/dev/null | head -1 >>"$work/saveas.txt"
        sync
        QT_QPA_PLATFORM=offscreen "$bin" sort "$file" "$out" 2>/dev/null | head -1 >>"$work/sort.txt"
    done
    mapfile -t floor < <(medians_in_turns "cp '$file' '$out' && sync -d '$out'" "'$tool' sort '$file' '$out'")
    saveas=$(awk '{ print $1 }' "$work/saveas.txt" | median)
    sort=$(awk '{ print $1 }' "$work/sort.txt" | median)
    sortmem=$(awk '{ print $2 }' "$work/sort.txt" | median)
    echo "Сохранить как $saveas ms, cp + fdatasync ${floor[0]} ms: $(ratio "$saveas" "${floor[0]}")"
    echo "Сортировка при выводе $sort ms (peak $((sortmem / 1024)) MiB), recordtool sort ${floor[1]} ms: $(ratio "$sort" "${floor[1]}")"
done
