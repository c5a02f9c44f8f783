#!/usr/bin/env bash
# Measures dispvop against `tail -q -c 260`, which does the same I/O per
# file (open, status, position at the last 260 bytes, read, close):
#   wall time over a generated file set, system calls per file, bytes read
#   from two sparse multi-gigabyte files, and peak resident memory.
#
#   bench/run.sh [--quick] [DISPVOP [MKVOP]]
#
# Without a path, builds the release preset and uses build/release/. MKVOP
# defaults to the mkvop beside DISPVOP. --quick: 1,001 files, 3 runs, to
# check that the script works; it never fails on a figure, only when a
# command it needs fails.
set -euo pipefail
shopt -s inherit_errexit

files=10000
runs=21
if [ "${1:-}" = --quick ]; then
    files=1001
    runs=3
    shift
fi

root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ge 1 ]; then
    dispvop=$(realpath "$1")
    mkvop=$(realpath "${2:-$(dirname "$dispvop")/mkvop}")
else
    (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release -j8 >/dev/null)
    dispvop=$root/build/release/dispvop
    mkvop=$root/build/release/mkvop
fi
for b in "$dispvop" "$mkvop"; do
    [ -x "$b" ] || { echo "run.sh: $b: not an executable" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/dispvop-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The file set: valid intermediate files of 300 B to 20 KB, 1 to 250
# volumes. Relative names, so both tools get the same argument vector.
"$mkvop" --set "$files" "$work/set"
cd "$work/set"
set_files=(*.part)
one=(00000.part)
thousand_one=("${set_files[@]:0:1001}")

# Two sparse files: a data area of 2^31 - 1 bytes (accepted), and 8 GiB
# ending in a block whose 32-bit fields cannot hold its offset (rejected).
"$mkvop" --data $(( (1 << 31) - 1 )) --bcnt 1 --sparse "$work/accepted-2g.part"
"$mkvop" --data $(( (8 << 30) - 260 )) --sparse "$work/rejected-8g.part"
"$mkvop" --data 740 "$work/small-1k.part"

tail_cmd=(tail -q -c 260)

# strace needs ptrace, which a container may not allow.
have_strace=false
if command -v strace >/dev/null && strace -o /dev/null true 2>/dev/null; then
    have_strace=true
fi

# Wall time of one run in microseconds, into $us. Output to /dev/null; a
# failing run stops the script, since it means a broken binary.
us=0
time_run() {
    local s=$EPOCHREALTIME e
    "$@" >/dev/null
    e=$EPOCHREALTIME
    us=$(( ${e/[.,]/} - ${s/[.,]/} ))
}

# "median min max" of the numbers given.
stats() {
    printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 }
        END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
              print m, v[1], v[NR] }'
}

ms() { awk -v u="$1" 'BEGIN { printf "%.2f ms", u / 1000 }'; }

echo "machine: $(nproc) cores, $(uname -sr)"
echo "dispvop: $dispvop"
echo "tail:    $(command -v tail) ($(tail --version | head -n 1))"
echo "files:   ${#set_files[@]} generated, $(du -sh . | cut -f1) on disk;" \
     "output $("$dispvop" "${set_files[@]}" | wc -c) bytes (dispvop)," \
     "$("${tail_cmd[@]}" "${set_files[@]}" | wc -c) bytes (tail)"
echo

# --- Wall time: alternating runs, the order swapped every round, after one
# warm-up run each so the page cache holds the whole set.
echo "== Wall time, ${#set_files[@]} files, $runs alternating runs (warm cache)"
time_run "$dispvop" "${set_files[@]}"
time_run "${tail_cmd[@]}" "${set_files[@]}"
d_times=() t_times=()
for (( r = 0; r < runs; ++r )); do
    if (( r % 2 == 0 )); then
        time_run "$dispvop" "${set_files[@]}"; d_times+=("$us")
        time_run "${tail_cmd[@]}" "${set_files[@]}"; t_times+=("$us")
    else
        time_run "${tail_cmd[@]}" "${set_files[@]}"; t_times+=("$us")
        time_run "$dispvop" "${set_files[@]}"; d_times+=("$us")
    fi
done
read -r dmed dmin dmax < <(stats "${d_times[@]}")
read -r tmed tmin tmax < <(stats "${t_times[@]}")
printf '  %-8s median %s  (min %s, max %s)\n' dispvop "$(ms "$dmed")" "$(ms "$dmin")" "$(ms "$dmax")"
printf '  %-8s median %s  (min %s, max %s)\n' tail "$(ms "$tmed")" "$(ms "$tmin")" "$(ms "$tmax")"
# Runs next to each other share the machine's state of the moment, so the
# median of the ratios of the pairs is the least disturbed by other load.
read -r pmed _ _ < <(stats $(paste -d' ' <(printf '%s\n' "${d_times[@]}") <(printf '%s\n' "${t_times[@]}") |
                              awk '{ printf "%.4f\n", $1 / $2 }'))
awk -v d="$dmed" -v t="$tmed" -v a="$dmin" -v b="$tmin" -v p="$pmed" 'BEGIN {
    printf "  ratio dispvop/tail: %.3f (medians), %.3f (minima), %.3f (median of pairs)\n", d / t, a / b, p }'
echo

# --- System calls: strace -c over 1,001 files minus over 1 file, per file.
echo "== System calls per file (strace -c -f, 1,001 files minus 1 file)"
if $have_strace; then
    # "name count" lines of a strace -c summary, and its total as "total N".
    counts() {
        strace -c -f -o "$work/strace.txt" "$@" >/dev/null
        awk '$NF == "total" { print "total", $4; next }
             $1 ~ /^[0-9.]+$/ && NF >= 5 { print $NF, $4 }' "$work/strace.txt"
    }
    for tool in dispvop tail; do
        if [ $tool = dispvop ]; then cmd=("$dispvop"); else cmd=("${tail_cmd[@]}"); fi
        counts "${cmd[@]}" "${one[@]}" >"$work/one.txt"
        counts "${cmd[@]}" "${thousand_one[@]}" >"$work/many.txt"
        awk -v tool=$tool 'NR == FNR { base[$1] = $2; next }
            { d = ($2 - base[$1]) / 1000; if ($1 == "total") total = d; else if (d > 0) parts = parts sprintf(" %s %.3f", $1, d) }
            END { printf "  %-8s %.3f per file:%s\n", tool, total, parts }' "$work/one.txt" "$work/many.txt"
    done
else
    echo "  skipped: strace is not installed or cannot trace here"
fi
echo

# --- Bytes read from each sparse file: the reads on its own descriptor
# (strace -y names the file), not those of the dynamic loader.
echo "== Bytes read from each sparse file (strace -e trace=read,pread64,readv,preadv)"
if $have_strace; then
    for f in accepted-2g.part rejected-8g.part; do
        path=$work/$f
        line="  $f ($(stat -c %s "$path") bytes, $(du -k "$path" | cut -f1) KiB on disk), bytes read:"
        for tool in dispvop tail; do
            if [ $tool = dispvop ]; then cmd=("$dispvop"); else cmd=("${tail_cmd[@]}"); fi
            strace -y -e trace=read,pread64,readv,preadv -o "$work/reads.txt" "${cmd[@]}" "$path" >/dev/null
            bytes=$(awk -v p="<$path>" 'index($0, p) { n = $NF; if (n > 0) sum += n } END { print sum + 0 }' "$work/reads.txt")
            line+=" $tool $bytes,"
        done
        echo "${line%,}"
        echo "    dispvop: $("$dispvop" "../$f" | cut -c1-100)"
    done
else
    echo "  skipped: strace is not installed or cannot trace here"
fi
# The same work whatever the length: one sparse file against a 1 KB one.
for f in small-1k.part accepted-2g.part rejected-8g.part; do
    times=()
    for (( r = 0; r < 7; ++r )); do
        time_run "$dispvop" "$work/$f"
        times+=("$us")
    done
    read -r med _ _ < <(stats "${times[@]}")
    printf '  %-17s dispvop alone: median %s over 7 runs\n' "$f" "$(ms "$med")"
done
echo

# --- Peak resident memory, median of 5 runs each. Address randomisation is
# turned off where setarch can, as it moves how many pages of the binary
# and the C library get mapped and makes the figure jump by 100 KiB or so.
echo "== Peak RSS (/usr/bin/time -f %M, median of 5)"
if [ -x /usr/bin/time ]; then
    norand=()
    if setarch "$(uname -m)" -R true 2>/dev/null; then
        norand=(setarch "$(uname -m)" -R)
    fi
    rss() {
        local v=()
        for (( r = 0; r < 5; ++r )); do
            "${norand[@]}" /usr/bin/time -f %M -o "$work/rss.txt" "$@" >/dev/null
            v+=("$(tail -n 1 "$work/rss.txt")")
        done
        stats "${v[@]}" | cut -d' ' -f1
    }
    argv_kib=$(printf '%s\n' "${set_files[@]}" | awk '{ n += length($0) + 1 + 8 } END { printf "%.0f", n / 1024 }')
    d1=$(rss "$dispvop" "${one[@]}")
    dn=$(rss "$dispvop" "${set_files[@]}")
    t1=$(rss "${tail_cmd[@]}" "${one[@]}")
    tn=$(rss "${tail_cmd[@]}" "${set_files[@]}")
    printf '  %-8s 1 file %5d KiB, %d files %5d KiB (+%d KiB)\n' dispvop "$d1" "${#set_files[@]}" "$dn" $(( dn - d1 ))
    printf '  %-8s 1 file %5d KiB, %d files %5d KiB (+%d KiB)\n' tail "$t1" "${#set_files[@]}" "$tn" $(( tn - t1 ))
    echo "  argument vector of ${#set_files[@]} names: about $argv_kib KiB (strings and pointers)"
else
    echo "  skipped: /usr/bin/time is not installed (Debian package time)"
fi
