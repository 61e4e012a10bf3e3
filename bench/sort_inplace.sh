#!/usr/bin/env bash
# The window's record commands beside the core command as a whole process
# (bench_records) plus one Открыть of what the editor ends up showing, 7 runs
# each in turns, medians. Target: at most 1.2 times core + open.
#   "Сортировка при выводе" onto the current file itself (bench_window
#   sort-inplace): the core sort of the file, then one Открыть of the file.
#   "Выбор по маске" V?lk?v (bench_window select): the core select into a
#   file, then one Открыть of that file.
#   bench/sort_inplace.sh [bench_window [bench_records]]   WORK=dir keeps the files
set -euo pipefail
export QT_QPA_PLATFORM=offscreen LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
W=${1:-$here/../build/release/bench/bench_window}
R=${2:-$here/../build/release/bench/bench_records}
D=${WORK:-$(mktemp -d)}
mkdir -p "$D"
. "$here/common.sh"
for n in 100000 1000000; do [[ -s $D/records_$n.txt ]] || generate $n $D/records_$n.txt; done
med() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ms() { local s e; sync; s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N); echo $(( (e - s) / 1000000 )); }
echo "load: $(uptime)"
for n in 100000 1000000; do
  IN=$D/records_$n.txt
  ip=(); op=(); co=()
  for r in 1 2 3 4 5 6 7; do
    # A file changed in the last moments is read again whatever the editor
    # holds (its stamp could miss a change); a user's file is older.
    cp "$IN" $D/inplace.txt; sync; sleep 0.2
    ip+=($("$W" sort-inplace $D/inplace.txt 2>/dev/null | awk '{print $1}'))
    op+=($("$W" open "$IN" 2>/dev/null | awk '{print $1}'))
    co+=($(ms "$R" sort "$IN" $D/core_out.txt))
  done
  a=$(printf '%s\n' "${ip[@]}" | med); b=$(printf '%s\n' "${op[@]}" | med); c=$(printf '%s\n' "${co[@]}" | med)
  echo "$n: sort-inplace $a ms; open $b ms; core sort (bench_records, whole process) $c ms; inplace/(core+open) = $(awk -v a=$a -v b=$b -v c=$c 'BEGIN{printf "%.2f", a/(b+c)}')"
  se=(); so=(); cs=()
  for r in 1 2 3 4 5 6 7; do
    se+=($("$W" select "$IN" 2>/dev/null | awk '{print $1}'))
    cs+=($(ms "$R" select 'V?lk?v' "$IN" $D/core_selected.txt))
    so+=($("$W" open $D/core_selected.txt 2>/dev/null | awk '{print $1}'))
  done
  a=$(printf '%s\n' "${se[@]}" | med); b=$(printf '%s\n' "${so[@]}" | med); c=$(printf '%s\n' "${cs[@]}" | med)
  echo "$n: select $a ms; open of the selection $b ms; core select (bench_records, whole process) $c ms; select/(core+open) = $(awk -v a=$a -v b=$b -v c=$c 'BEGIN{printf "%.2f", a/(b+c)}')"
done
