#!/usr/bin/env bash
# Large files, against peers in the same run, in turns, medians, at
# 10,000,000 and 50,000,000 records (about 500 MB and 2.5 GB) and at
# 103,000,000 (5 GB) under a memory limit of 2 GiB:
#  - the program launched on a file (bench/launch.py, on an Xvfb of its own):
#    until its first screen (the first lines drawn as they then stay, read
#    from the screen), until it is idle (its CPU time unchanged for half a
#    second), and its memory, beside glogg (a large-file viewer; Debian
#    package glogg, left out when missing) and an older build of the program
#    (BEFORE=dir holding its project1, optional);
#  - after the open (bench_window keys, offscreen): Ctrl+End and a typed
#    character, until repainted;
#  - Сохранить как of the open file (bench_window saveas) against cp and
#    fdatasync of the same file; Сортировка при выводе (bench_window sort)
#    against `recordtool sort`, and Выбор по маске (bench_window select)
#    against `recordtool select` over the same file, in time and memory.
# Memory is given twice: the peak resident set (VmHWM), which counts the
# pages of a mapped file as they are touched, and the process's own memory,
# what no file backs (RssAnon + RssShmem at its most), which a memory limit
# cannot take back.
#
# The limit is a memory cgroup made for the run where one can be made: a
# folder made under /sys/fs/cgroup (v2, when the root gives its children the
# memory controller) or /sys/fs/cgroup/memory (v1, as on the development
# machine, as root), its limit written, each command of the row moved into
# it before it execs, the folder removed at the end. The kernel counts there
# the process's own memory and the page cache it brings in, reclaims that
# cache before it kills, and kills with SIGKILL. Otherwise the limit is
# `prlimit --data`, RLIMIT_DATA, which like a cgroup does not count a
# read-only mapping of a file but counts no page cache at all and counts a
# private mapping whole when it is made, used or not (8 MiB for each thread's
# stack). The script says which it used. Every command of a row under the
# limit runs under it, the peers too. Each file is read once beforehand,
# outside the limit, so that its page cache is warm and charged to none of
# the runs (a cgroup charges a page to the one that reads it first).
#
# About 4 minutes on the development machine with the defaults.
#
#   bench/large.sh [path/to/bench_window]
# LINES="..." sets the record counts (a file of at least twice the limit runs
# under it); LIMIT_MIB=n the limit (default 2048); RUNS=n the runs per figure
# (median, default 3) and LIMITED_RUNS=n those under the limit (default 1);
# LIMIT_BY=prlimit takes the rlimit even where a cgroup could be made;
# TIMEOUT=s ends a launch or a job that takes longer (default 300);
# DATA=dir a folder of files made by generate, named r<LINES>.txt, used where
# they are and never written (a smaller count is cut from a larger one: the
# records do not depend on the count); WORK=dir keeps the generated files and
# the outputs there instead of a temporary folder (outputs are removed after
# each size).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
RUNS=${RUNS:-3} bench_setup bench_window bench/bench_window "${1:-}"
build=$(cd "$(dirname "$bin")/.." && pwd)
ours=$build/src/app/project1
tool=$build/src/tool/recordtool
before=${BEFORE:+$BEFORE/project1}
[[ -n $before && ! -x $before ]] && { echo "no project1 in BEFORE=$BEFORE" >&2; exit 1; }
glogg=$(command -v glogg || true)
lines=${LINES:-10000000 50000000 103000000}
limit_mib=${LIMIT_MIB:-2048}
limit_bytes=$((limit_mib * 1048576))
data=${DATA:-}
mask='V?lk?v'  # the window's default mask
launch=$here/launch.py
timeout=${TIMEOUT:-300}

cgroup=
cleanup() {
    [[ -n ${xvfb:-} ]] && kill "$xvfb" 2>/dev/null
    # A process killed a moment ago may not have left the cgroup yet.
    for ((i = 0; i < 50; i++)); do
        [[ -n $cgroup && -d $cgroup ]] || break
        rmdir "$cgroup" 2>/dev/null || sleep 0.1
    done
    [[ -n ${WORK:-} ]] || rm -rf "$work"
    return 0
}
trap cleanup EXIT

# Sets `limit_how`, and `cgroup` when one was made.
make_limit() {
    local dir
    if [[ ${LIMIT_BY:-} == prlimit ]]; then
        limit_how="prlimit --data=${limit_mib}MiB (RLIMIT_DATA; LIMIT_BY=prlimit)"
        return
    fi
    if grep -qw memory /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null &&
        dir=/sys/fs/cgroup/project1-bench.$$ && mkdir "$dir" 2>/dev/null; then
        if echo "$limit_bytes" >"$dir/memory.max" && { echo 0 >"$dir/memory.swap.max"; } 2>/dev/null; then
            cgroup=$dir limit_how="cgroup v2 $dir, memory.max ${limit_mib} MiB, no swap"
            return
        fi
        rmdir "$dir"
    fi
    dir=/sys/fs/cgroup/memory/project1-bench.$$
    if [[ -f /sys/fs/cgroup/memory/memory.limit_in_bytes ]] && mkdir "$dir" 2>/dev/null; then
        if echo "$limit_bytes" >"$dir/memory.limit_in_bytes" 2>/dev/null &&
            [[ $(cat "$dir/memory.limit_in_bytes") == "$limit_bytes" ]]; then
            # With swap, memory and swap together: what is over the limit is not swapped out.
            [[ -f $dir/memory.memsw.limit_in_bytes ]] && echo "$limit_bytes" >"$dir/memory.memsw.limit_in_bytes"
            cgroup=$dir limit_how="cgroup v1 $dir, memory.limit_in_bytes ${limit_mib} MiB"
            return
        fi
        rmdir "$dir"
    fi
    limit_how="prlimit --data=${limit_mib}MiB (RLIMIT_DATA; no writable memory cgroup here)"
}
make_limit

# The command prefix that runs a command under the limit: in the cgroup, or
# with the rlimit; the pid stays the command's, and launch.py, which reads
# it, stays outside.
under_limit() {
    if [[ -n $cgroup ]]; then
        wrap=(sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$cgroup")
    else
        wrap=(prlimit --data="$limit_bytes")
    fi
}

# record_file N: the path of a file of N records, from DATA or made in work.
record_file() {
    local n=$1 f g count
    if [[ -n $data && -s $data/r$n.txt ]]; then
        f=$data/r$n.txt
    else
        f=$work/r$n.txt
        if [[ ! -s $f ]]; then
            for g in ${data:+"$data"/r*.txt}; do
                count=${g##*/r}
                count=${count%.txt}
                if [[ $count =~ ^[0-9]+$ ]] && ((count > n)); then
                    head -n "$n" "$g" >"$f"
                    break
                fi
            done
            [[ -s $f ]] || generate "$n" "$f"
        fi
    fi
    count=$(wc -l <"$f")
    if ((count != n)); then
        echo "$f has $count lines, not $n (still being written?)" >&2
        exit 1
    fi
    echo "$f"
}

display_file=$work/display
rm -f "$display_file"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
xvfb=$!
for ((i = 0; i < 100; i++)); do
    [[ -s $display_file ]] && break
    sleep 0.1
done
display=:$(head -1 "$display_file")

# The median of the figures in column COL of FILE's runs; "-" when its runs
# gave none there (a window that showed no text), "failed" when every run
# ended in words (failures says how).
med() {  # file col
    local got
    got=$(awk -v c="$2" '$1 !~ /^[a-z]/ && $c ~ /^[0-9.]+$/ { print $c }' "$1")
    if [[ -n $got ]]; then
        median <<<"$got"
    elif grep -q '^[-0-9]' "$1"; then
        echo -
    else
        echo failed
    fi
}
failures() {  # file: " (k of n runs: how the first ended)" when some failed
    local all bad
    all=$(wc -l <"$1")
    bad=$(grep -c '^[a-z]' "$1" || true)
    ((bad > 0)) && printf ' (%s of %s runs: %s)' "$bad" "$all" "$(grep -m1 '^[a-z]' "$1")"
    return 0
}
memory() { echo "$(mib "$(med "$1" 2)") / $(mib "$(med "$1" 3)")"; }  # file: "peak / own" in MiB
mib() { [[ $1 =~ ^[0-9]+$ ]] && echo $(($1 / 1024)) || echo "$1"; }
ratio_or() { [[ $1 =~ ^[0-9.]+$ && $2 =~ ^[0-9.]+$ ]] && ratio "$1" "$2" || echo -; }

# A command with no window, under the row's limit: "ms peak-KiB own-KiB"
# (bench_window: its own figures, then own-KiB), or how it ended: "killed by
# signal N", "exit N", or the error bench_window reported.
run_once() {
    local got
    sync
    got=$(QT_QPA_PLATFORM=offscreen python3 "$launch" --timeout "$timeout" --no-window "${wrap[@]}" "$@" 2>"$work/stderr")
    if [[ $got != [0-9]* ]] && grep -q '^error: ' "$work/stderr"; then
        echo "refused: $(grep -m1 '^error: ' "$work/stderr" | cut -c8- | sed "s|\"$file\"|FILE|" | cut -c1-70)"
    else
        echo "$got"
    fi
}

# A table row: a job of ours beside its peer, from their runs' files.
row() {  # what ours-file peer peer-file target
    local a b
    a=$(med "$work/$2.txt" 1) b=$(med "$work/$4.txt" 1)
    echo "| $1 | $a | $(memory "$work/$2.txt") | $3 | $b | $(memory "$work/$4.txt") |" \
        "$(ratio_or "$a" "$b") | $5 |$(failures "$work/$2.txt")$(failures "$work/$4.txt")"
}

start_all=$(date +%s)
summary=()
echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); memory limit: $limit_how"
echo "medians of $runs runs in turns (${LIMITED_RUNS:-1} under the limit); times in ms; memory: peak = VmHWM,"
echo "own = RssAnon + RssShmem at its most (what no file backs); a first screen of \"-\": no text was shown"
for n in $lines; do
    file=$(record_file "$n")
    size=$(stat -c %s "$file")
    wrap=()
    if ((size >= 2 * limit_bytes)); then
        under_limit
        rounds=${LIMITED_RUNS:-1}
        where=", under the limit"
    else
        rounds=$runs
        where=
    fi
    echo
    echo "### $n records, $((size / 1048576)) MiB$where"
    echo
    names=(ours) progs=("$ours")
    [[ -n $before ]] && names+=(before) progs+=("$before")
    [[ -n $glogg ]] && names+=(glogg) progs+=("$glogg")
    for i in "${!names[@]}"; do : >"$work/launch.$i"; done
    cat "$file" >/dev/null
    for ((r = 0; r < rounds; r++)); do
        for i in "${!names[@]}"; do
            state=$(mktemp -d "$work/state.XXXX")
            DISPLAY=$display XDG_STATE_HOME=$state XDG_CONFIG_HOME=$state HOME=$state \
                python3 "$launch" --timeout "$timeout" "${wrap[@]}" "${progs[i]}" "$file" >>"$work/launch.$i"
            rm -rf "$state"
        done
    done
    echo "| program | first screen | until idle | peak MiB | own MiB | own / file |"
    echo '|---|---|---|---|---|---|'
    for i in "${!names[@]}"; do
        f=$(med "$work/launch.$i" 1) t=$(med "$work/launch.$i" 2)
        m=$(med "$work/launch.$i" 3) o=$(med "$work/launch.$i" 4)
        eval "f_${names[i]}=\$f t_${names[i]}=\$t m_${names[i]}=\$m o_${names[i]}=\$o"
        share=-
        [[ $o =~ ^[0-9]+$ ]] && share=$(awk -v m="$o" -v s="$size" 'BEGIN { printf "%.3f", m * 1024 / s }')
        echo "| ${names[i]} | $f | $t | $(mib "$m") | $(mib "$o") | $share |$(failures "$work/launch.$i")"
    done
    for peer in before glogg; do
        [[ -v t_$peer ]] || continue
        eval "pf=\$f_$peer pt=\$t_$peer pm=\$m_$peer po=\$o_$peer"
        echo "ours/$peer: first screen $(ratio_or "$f_ours" "$pf"), until idle $(ratio_or "$t_ours" "$pt")," \
            "peak $(ratio_or "$m_ours" "$pm"), own $(ratio_or "$o_ours" "$po")"
    done

    out=$work/out.txt
    for job in keys saveas cp sort tool_sort select tool_select; do : >"$work/$job.txt"; done
    for ((r = 0; r < rounds; r++)); do
        run_once "$bin" keys "$file" >>"$work/keys.txt"
        run_once "$bin" saveas "$file" "$out" >>"$work/saveas.txt"
        run_once sh -c 'cp "$0" "$1" && sync -d "$1"' "$file" "$out" >>"$work/cp.txt"
        run_once "$bin" sort "$file" "$out" >>"$work/sort.txt"
        run_once "$tool" sort "$file" "$out" >>"$work/tool_sort.txt"
        run_once "$bin" select "$file" >>"$work/select.txt"
        run_once "$tool" select "$mask" "$file" "$work/selected.txt" >>"$work/tool_select.txt"
        rm -f "$out" "$work/selected.txt"
    done
    echo
    echo "Открыть until painted (offscreen) $(med "$work/keys.txt" 1) ms, then until repainted:" \
        "Ctrl+End $(med "$work/keys.txt" 2) ms, a typed character $(med "$work/keys.txt" 3) ms" \
        "(target <= 16); peak $(mib "$(med "$work/keys.txt" 4)") MiB, own $(mib "$(med "$work/keys.txt" 5)") MiB$(failures "$work/keys.txt")"
    echo
    echo '| job | ours | peak / own MiB | peer | its time | peak / own MiB | time ratio | target |'
    echo '|---|---|---|---|---|---|---|---|'
    row "Сохранить как" saveas "cp + fdatasync" cp "<= 1.3"
    row "Сортировка при выводе" sort "recordtool sort" tool_sort "<= 1.5, memory within budget"
    row "Выбор по маске, until painted" select "recordtool select" tool_select "<= 1.5"
    both() { echo "${1:-} / ${2:--}"; }  # ours / glogg
    own_peer=
    [[ -v t_glogg ]] && own_peer=$(mib "$o_glogg")
    pair() { echo "$(ratio_or "$(med "$work/$1.txt" 1)" "$(med "$work/$2.txt" 1)") ($(mib "$(med "$work/$1.txt" 3)") / $(mib "$(med "$work/$2.txt" 3)") MiB)"; }
    summary+=("| $n, $((size / 1048576)) MiB$where | $(both "$f_ours" "${f_glogg:-}") | $(both "$t_ours" "${t_glogg:-}") |\
 $(both "$(mib "$o_ours")" "$own_peer") | $(med "$work/keys.txt" 2) | $(med "$work/keys.txt" 3) |\
 $(ratio_or "$(med "$work/saveas.txt" 1)" "$(med "$work/cp.txt" 1)") | $(pair sort tool_sort) | $(pair select tool_select) |")
    unset t_before t_glogg f_glogg
done
echo
echo "### The targets: ours against its peers"
echo
echo "Launch until the first screen and until idle (ms), own memory (MiB) beside glogg; Ctrl+End and a typed"
echo "character until repainted (ms); ratios of time to the peer, own memory of ours and the peer in brackets."
echo
echo "| records | first screen, ours / glogg | until idle | own memory | Ctrl+End | typed | Сохранить как / cp + fdatasync | sort / recordtool sort | selection / recordtool select |"
echo "|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${summary[@]}"
echo
echo "took $(($(date +%s) - start_all)) s; load average now $(cut -d' ' -f1-3 /proc/loadavg)"
