# The record files the benchmarks time, sourced by them: generate LINES FILE
# writes LINES records of some 50 bytes with CR LF line ends, the same file
# for the same LINES on every run.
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
