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
            printf "%08d %-7s%-14s%d  %d  %d 2023-%02d-%02d\r\n", i, first[1 + int(rand() * 8)], word,
                   int(rand() * 10), int(rand() * 10), int(rand() * 10), 1 + int(rand() * 12), 1 + int(rand() * 28)
        }
    }' > "$2"
}

# Median wall time in milliseconds of a shell command over $runs runs, after
# one untimed run that warms the page cache and creates the output, so that
# every timed run replaces an existing file. Each run starts with nothing left
# to write back, so no run pays for the one before.
median_ms() {
    bash -c "$1" >/dev/null
    local times=() start end
    for ((r = 0; r < runs; r++)); do
        sync
        start=$(date +%s%N)
        bash -c "$1" >/dev/null
        end=$(date +%s%N)
        times+=($(((end - start) / 1000)))
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END { printf "%.1f", t[int((NR + 1) / 2)] / 1000 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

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
