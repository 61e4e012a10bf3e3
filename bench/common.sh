# What the benchmark scripts share, sourced by them: the record files they
# time and the way they time a command.
#
# bench_setup NAME DEFAULT [PATH] sets bin (the binary to time: PATH, else
# DEFAULT below the Release build), runs ($RUNS, default 5) and work ($WORK,
# else a temporary folder removed at exit).
#
# generate LINES FILE writes LINES records of some 50 bytes with CR LF line
# ends, the same file for the same LINES on every run.
#
# A 16-byte number and name, the key word from byte 17 (about 40% of them of
# the form V?lk?v), padding to byte 30, score digits at 31, 34 and 37, then a
# date.
generate() {  # lines file
    LC_ALL=C awk -v n="$1" 'BEGIN {
        srand(20240611)
        split("Volkov Valkiv Vilkov Volkav Velkev Vulkiv", hit, " ")
        split("Petrov Ivanova Smirnov Kuznetsov Popova Sokolov Lebedev Kozlova Novikov Volkova", miss, " ")
        split("Anna Boris Elena Igor Maria Oleg Pavel Sofia", first, " ")
        for (i = 1; i <= n; i++) {
            word = rand() < 0.4 ? hit[1 + int(rand() * 6)] : miss[1 + int(rand() * 10)]
            # The number in eight digits at any count, so that the fields stay in place.
            printf "%08d %-7s%-14s%d  %d  %d 2023-%02d-%02d\r\n", i % 100000000, first[1 + int(rand() * 8)], word,
                   int(rand() * 10), int(rand() * 10), int(rand() * 10), 1 + int(rand() * 12), 1 + int(rand() * 28)
        }
    }' > "$2"
}

# Median wall times in milliseconds of shell commands over $runs runs each,
# printed one a line in the order given, after one untimed run of each that
# warms the page cache and creates the output, so that every timed run
# replaces an existing file. Each run starts with nothing left to write back,
# so no run pays for the one before. The commands take turns, one run of each
# a round: a machine that gets faster or slower during the rounds (other
# work, memory handed back to a VM's host) weighs on all of them alike, and
# their ratios stay fair. With TURNS_FILE set, each command's run times (ms,
# round by round) are also written there, a line a command.
medians_in_turns() {
    local commands=("$@") times=() i r start end
    for i in "${!commands[@]}"; do
        bash -c "${commands[i]}" >/dev/null
        times[i]=""
    done
    for ((r = 0; r < runs; r++)); do
        for i in "${!commands[@]}"; do
            sync
            start=$(date +%s%N)
            bash -c "${commands[i]}" >/dev/null
            end=$(date +%s%N)
            times[i]+="$(((end - start) / 1000)) "
        done
    done
    for i in "${!commands[@]}"; do
        printf '%s\n' ${times[i]} | sort -n | awk '{ t[NR] = $1 } END { printf "%.1f\n", t[int((NR + 1) / 2)] / 1000 }'
        [[ -n ${TURNS_FILE:-} ]] && awk '{ for (i = 1; i <= NF; i++) printf "%.3f ", $i / 1000; print "" }' <<<"${times[i]}" >>"$TURNS_FILE"
    done
    return 0
}

median_ms() { medians_in_turns "$1"; }

# time_groups SUFFIX GROUP...: each GROUP is a list of job names whose
# commands (command_of JOB, defined by the script) take turns; sets
# ms[JOB_SUFFIX] to each job's median and turns[JOB_SUFFIX] to its run
# times, round by round.
time_groups() {
    local suffix=$1 group names commands got runs_of i job turns_file
    shift
    turns_file=$(mktemp)
    for group in "$@"; do
        read -ra names <<<"$group"
        commands=()
        for job in "${names[@]}"; do commands+=("$(command_of "$job")"); done
        : >"$turns_file"
        mapfile -t got < <(TURNS_FILE=$turns_file medians_in_turns "${commands[@]}")
        mapfile -t runs_of <"$turns_file"
        for i in "${!names[@]}"; do
            ms[${names[i]}_$suffix]=${got[i]}
            turns[${names[i]}_$suffix]=${runs_of[i]}
        done
    done
    rm -f "$turns_file"
}

# print_medians UNIT: the table of ms[JOB_SIZE], a row a job of `order`, a
# column a size of `sizes`.
print_medians() {
    local job n
    printf '%-24s' job; for n in "${sizes[@]}"; do printf '%12s' "$n"; done; echo "   ($1)"
    for job in "${order[@]}"; do
        printf '%-24s' "$job"; for n in "${sizes[@]}"; do printf '%12s' "${ms[${job}_$n]}"; done; echo
    done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# round_ratios A B: the ratio A / B of two jobs of one group (keys of
# turns) taken round by round, as "median (quartiles q1 to q3)". A machine
# whose speed drifts moves both runs of a round alike, so this shows how far
# the ratio itself strays between rounds.
round_ratios() {
    paste <(tr ' ' '\n' <<<"${turns[$1]}" | grep .) <(tr ' ' '\n' <<<"${turns[$2]}" | grep .) |
        awk '{ print $1 / $2 }' | sort -g |
        awk '{ r[NR] = $1 } END { printf "%.2f (quartiles %.2f to %.2f)", r[int((NR + 1) / 2)], r[int((NR + 3) / 4)], r[int((3 * NR + 3) / 4)] }'
}

bench_setup() {  # name default-path-under-build/release [given-path]
    bin=${3:-$here/../build/release/$2}
    if [[ ! -x $bin ]]; then
        echo "$1 not found at $bin: build the release preset or pass its path" >&2
        exit 1
    fi
    bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
    runs=${RUNS:-7}
    if [[ -n ${WORK:-} ]]; then
        work=$WORK
        mkdir -p "$work"
    else
        work=$(mktemp -d)
        trap 'rm -rf "$work"' EXIT
    fi
    export LC_ALL=C
}
