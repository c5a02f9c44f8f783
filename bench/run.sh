#!/usr/bin/env bash
# Measures dispvop against `tail -q -c 260`, which does the same I/O per
# file (open, status, position at the last 260 bytes, read, close), and
# against what a user would run today to use every CPU, `xargs -P`:
#   wall time over 10,000 and 100,000 files on every CPU and on two, one and
#   50 files against the build that examined files one at a time, system
#   calls per file, bytes read from two sparse multi-gigabyte files, peak
#   resident memory, and 1,000 files on slow storage (a FUSE file system
#   that delays every request).
#
#   bench/run.sh [--quick] [DISPVOP [MKVOP]]
#
# Without a path, builds the release preset and uses build/release/. MKVOP
# defaults to the mkvop beside DISPVOP. --quick: small file sets and few
# runs, to check that the script works; it never fails on a figure, only
# when a command it needs fails.
set -euo pipefail
shopt -s inherit_errexit

files=10000      # the main set
big=100000       # the large set, bare names in one argument vector
runs=21          # alternating pairs of runs for each comparison
small_runs=201   # pairs for 1 and 50 files, whose times vary by 8-20 %
sys_small=1001   # system calls per file: (calls(files+1) - calls(sys_small))
slow_files=1000  # on the slow file system
slow_runs=3
slow_delay_us=1000
if [ "${1:-}" = --quick ]; then
    files=1001 big=2000 runs=3 small_runs=11 sys_small=101 slow_files=100 slow_runs=1
    shift
fi
# The last commit that examined files one at a time, for the small runs.
baseline=c4dd5d9

root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ge 1 ]; then
    dispvop=$(realpath "$1")
    mkvop=$(realpath "${2:-$(dirname "$dispvop")/mkvop}")
else
    (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release -j4 >/dev/null)
    dispvop=$root/build/release/dispvop
    mkvop=$root/build/release/mkvop
fi
for b in "$dispvop" "$mkvop"; do
    [ -x "$b" ] || { echo "run.sh: $b: not an executable" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/dispvop-bench.XXXXXX")
slowfs_pid=
cleanup() {
    if [ -n "$slowfs_pid" ]; then
        fusermount3 -u "$work/mnt" 2>/dev/null || umount -l "$work/mnt" 2>/dev/null || true
        kill "$slowfs_pid" 2>/dev/null || true
        wait "$slowfs_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
cpus=$(nproc)

# The file sets: valid intermediate files of 300 B to 20 KB, 1 to 250
# volumes. Relative names, so every tool gets the same argument vector.
"$mkvop" --set "$files" "$work/set"
"$mkvop" --set "$big" "$work/big"
cd "$work/big"
big_files=(*.part)
cd "$work/set"
set_files=(*.part)
one=(00000.part)
fifty=("${set_files[@]:0:50}")
printf '%s\0' "${set_files[@]}" >"$work/set.names"
printf '%s\0' "${big_files[@]}" >"$work/big.names"
printf '%s\0' "${one[@]}" >"$work/one.names"
printf '%s\0' "${fifty[@]}" >"$work/fifty.names"

# Two sparse files: a data area of 2^31 - 1 bytes (accepted), and 8 GiB
# ending in a block whose 32-bit fields cannot hold its offset (rejected).
"$mkvop" --data $(( (1 << 31) - 1 )) --bcnt 1 --sparse "$work/accepted-2g.part"
"$mkvop" --data $(( (8 << 30) - 260 )) --sparse "$work/rejected-8g.part"
"$mkvop" --data 740 "$work/small-1k.part"

tail_cmd=(tail -q -c 260)
two=(taskset -c 0,1)
have_two=false
if [ "$cpus" -ge 2 ] && taskset -c 0,1 true 2>/dev/null; then
    have_two=true
fi

# The baseline: the release build of the last commit that examined files one
# at a time, from this checkout's history.
old=
old_hardened=
old_note="skipped: commit $baseline is not in this checkout's history"
if git -C "$root" cat-file -e "$baseline^{commit}" 2>/dev/null; then
    mkdir "$work/baseline"
    git -C "$root" archive "$baseline" | tar -x -C "$work/baseline"
    if cmake -S "$work/baseline" -B "$work/baseline/build" -DCMAKE_BUILD_TYPE=Release \
             -DBUILD_TESTING=OFF >/dev/null &&
       cmake --build "$work/baseline/build" --target dispvop -j4 >/dev/null; then
        old=$work/baseline/build/dispvop
    else
        old_note="skipped: commit $baseline does not build here"
    fi
    # The same commit with the hardening that today's builds carry (fortify,
    # stack protection, PIE, immediate binding), so that the small runs
    # compare the way files are examined and not the build flags.
    if [ -n "$old" ] &&
       cmake -S "$work/baseline" -B "$work/baseline/hardened" -DCMAKE_BUILD_TYPE=Release \
             -DBUILD_TESTING=OFF \
             "-DCMAKE_CXX_FLAGS=-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 -fstack-protector-strong -fstack-clash-protection -fcf-protection -fPIE" \
             "-DCMAKE_EXE_LINKER_FLAGS=-pie -Wl,-z,relro,-z,now" >/dev/null 2>&1 &&
       cmake --build "$work/baseline/hardened" --target dispvop -j4 >/dev/null 2>&1; then
        old_hardened=$work/baseline/hardened/dispvop
    fi
fi

# strace needs ptrace, which a container may not allow.
have_strace=false
if command -v strace >/dev/null && strace -o /dev/null true 2>/dev/null; then
    have_strace=true
fi

# Wall time of one run in microseconds, into $us: time_run NAMES COMMAND...
# with the NUL-separated names of the file NAMES ("-": none) appended, output
# to /dev/null, timed from spawn to exit by bench/timeit.cpp rather than by
# this shell, whose own fork with arrays of 100,000 names takes longer than
# some of the runs. A failing run stops the script: a broken binary.
g++ -O2 -std=c++17 "$root/bench/timeit.cpp" -o "$work/timeit"
us=0
time_run() {
    us=$("$work/timeit" "$@")
}

# "median min max" of the numbers given.
stats() {
    printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 }
        END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
              print m, v[1], v[NR] }'
}

ms() { awk -v u="$1" 'BEGIN { printf "%.2f ms", u / 1000 }'; }

# compare LABEL PAIRS A NAMES_A B NAMES_B: runs the commands held in the
# arrays named A and B, each with its names file, alternately, the order
# swapped every round, after one warm-up run each so the page cache holds
# the files. Prints both medians and the median of the ratios A/B of
# neighbouring runs: they share the machine's state of the moment, so that
# figure is the least disturbed by other load.
compare() {
    local label=$1 pairs=$2 names_a=$4 names_b=$6 r amed bmed pmed
    local -n cmd_a=$3 cmd_b=$5
    local at=() bt=()
    time_run "$names_a" "${cmd_a[@]}"
    time_run "$names_b" "${cmd_b[@]}"
    for (( r = 0; r < pairs; ++r )); do
        if (( r % 2 == 0 )); then
            time_run "$names_a" "${cmd_a[@]}"; at+=("$us")
            time_run "$names_b" "${cmd_b[@]}"; bt+=("$us")
        else
            time_run "$names_b" "${cmd_b[@]}"; bt+=("$us")
            time_run "$names_a" "${cmd_a[@]}"; at+=("$us")
        fi
    done
    read -r amed _ _ < <(stats "${at[@]}")
    read -r bmed _ _ < <(stats "${bt[@]}")
    read -r pmed _ _ < <(stats $(paste -d' ' <(printf '%s\n' "${at[@]}") <(printf '%s\n' "${bt[@]}") |
                                  awk '{ printf "%.4f\n", $1 / $2 }'))
    printf '  %-40s %10s vs %10s  ratio %.3f\n' "$label" "$(ms "$amed")" "$(ms "$bmed")" "$pmed"
}

echo "machine: $cpus CPUs usable ($(nproc --all) online), $(uname -sr)"
echo "dispvop: $dispvop"
echo "tail:    $(command -v tail) ($(tail --version | head -n 1))"
echo "files:   ${#set_files[@]} and ${#big_files[@]} generated, $(du -sh "$work" | cut -f1) on disk;" \
     "output over ${#set_files[@]}: $("$dispvop" "${set_files[@]}" | wc -c) bytes (dispvop)," \
     "$("${tail_cmd[@]}" "${set_files[@]}" | wc -c) bytes (tail)"
# Whatever the number of workers, the output is what runs too small to
# start one print.
if cmp -s <("$dispvop" "${set_files[@]}") \
          <(for (( k = 0; k < ${#set_files[@]}; k += 50 )); do "$dispvop" "${set_files[@]:k:50}"; done); then
    echo "output:  the same as in runs of 50 files"
else
    echo "run.sh: the output differs from that of runs of 50 files" >&2
    exit 1
fi
echo

# --- Wall time on a warm cache: each pair is dispvop then the other tool.
# xargs runs tail on up to $cpus batches at once; its output is not even in
# argument order.
echo "== Wall time, warm cache: median of dispvop, of the other, ratio = median of pairs ($runs pairs)"
d_cmd=("$dispvop")
t_cmd=("${tail_cmd[@]}")
x_set=(xargs -0 -a "$work/set.names" -P "$cpus" -n 1000 "${tail_cmd[@]}")
x_big=(xargs -0 -a "$work/big.names" -P "$cpus" -n 1000 "${tail_cmd[@]}")
compare "${#set_files[@]} files, $cpus CPUs, ÷ tail" "$runs" d_cmd "$work/set.names" t_cmd "$work/set.names"
compare "${#set_files[@]} files, $cpus CPUs, ÷ xargs -P $cpus" "$runs" d_cmd "$work/set.names" x_set -
cd "$work/big"
compare "${#big_files[@]} files, $cpus CPUs, ÷ tail" "$runs" d_cmd "$work/big.names" t_cmd "$work/big.names"
compare "${#big_files[@]} files, $cpus CPUs, ÷ xargs -P $cpus" "$runs" d_cmd "$work/big.names" x_big -
cd "$work/set"
if $have_two; then
    d_two=("${two[@]}" "$dispvop")
    t_two=("${two[@]}" "${tail_cmd[@]}")
    x_two=("${two[@]}" xargs -0 -a "$work/set.names" -P 2 -n 1000 "${tail_cmd[@]}")
    compare "${#set_files[@]} files, taskset -c 0,1, ÷ tail" "$runs" d_two "$work/set.names" t_two "$work/set.names"
    compare "${#set_files[@]} files, taskset -c 0,1, ÷ xargs -P 2" "$runs" d_two "$work/set.names" x_two -
else
    echo "  two CPUs: skipped, fewer than 2 CPUs or no taskset"
fi
echo

# --- Small runs, which never start a worker: against the baseline build.
echo "== 1 and 50 files, dispvop ÷ the one-at-a-time build ($baseline), $small_runs pairs"
if [ -n "$old" ]; then
    o_cmd=("$old")
    compare "1 file" "$small_runs" d_cmd "$work/one.names" o_cmd "$work/one.names"
    compare "50 files" "$small_runs" d_cmd "$work/fifty.names" o_cmd "$work/fifty.names"
    if [ -n "$old_hardened" ]; then
        h_cmd=("$old_hardened")
        compare "1 file, ÷ $baseline hardened alike" "$small_runs" d_cmd "$work/one.names" h_cmd "$work/one.names"
        compare "50 files, ÷ $baseline hardened alike" "$small_runs" d_cmd "$work/fifty.names" h_cmd "$work/fifty.names"
    fi
else
    echo "  $old_note"
fi
echo

# --- System calls: strace -c -f (threads included) over files+1 names minus
# over sys_small names, per file, so start-up and thread creation cancel out.
sys_big=$(( ${#set_files[@]} + 1 ))
echo "== System calls per file (strace -c -f: calls over $sys_big files - over $sys_small, ÷ $(( sys_big - sys_small )))"
if $have_strace; then
    # "name count" lines of a strace -c summary, and its total as "total N".
    counts() {
        strace -c -f -o "$work/strace.txt" "$@" >/dev/null
        awk '$NF == "total" { print "total", $4; next }
             $1 ~ /^[0-9.]+$/ && NF >= 5 { print $NF, $4 }' "$work/strace.txt"
    }
    many=("${set_files[@]}" 00000.part)
    few=("${set_files[@]:0:sys_small}")
    per_file() {
        local label=$1
        shift
        counts "$@" "${few[@]}" >"$work/few.txt"
        counts "$@" "${many[@]}" >"$work/many.txt"
        awk -v label="$label" -v n=$(( sys_big - sys_small )) 'NR == FNR { base[$1] = $2; next }
            { d = ($2 - base[$1]) / n; if ($1 == "total") total = d; else if (d > 0.0005) parts = parts sprintf(" %s %.3f", $1, d) }
            END { printf "  %-22s %.3f per file:%s\n", label, total, parts }' "$work/few.txt" "$work/many.txt"
    }
    per_file "dispvop, $cpus CPUs" "$dispvop"
    if $have_two; then
        per_file "dispvop, 2 CPUs" "${two[@]}" "$dispvop"
    fi
    per_file "tail" "${tail_cmd[@]}"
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
        time_run - "$dispvop" "$work/$f"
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
    cd "$work/big"
    argv_kib=$(printf '%s\n' "${big_files[@]}" | awk '{ n += length($0) + 1 + 8 } END { printf "%.0f", n / 1024 }')
    d1=$(rss "$dispvop" "${one[@]}")
    dn=$(rss "$dispvop" "${big_files[@]}")
    t1=$(rss "${tail_cmd[@]}" "${one[@]}")
    tn=$(rss "${tail_cmd[@]}" "${big_files[@]}")
    printf '  %-8s 1 file %5d KiB, %d files %5d KiB (+%d KiB)\n' dispvop "$d1" "${#big_files[@]}" "$dn" $(( dn - d1 ))
    printf '  %-8s 1 file %5d KiB, %d files %5d KiB (+%d KiB)\n' tail "$t1" "${#big_files[@]}" "$tn" $(( tn - t1 ))
    echo "  argument vector of ${#big_files[@]} bare names: about $argv_kib KiB (strings and pointers)"
    cd "$work/set"
else
    echo "  skipped: /usr/bin/time is not installed (Debian package time)"
fi
echo

# --- Slow storage: the files behind a FUSE file system that delays every
# lookup, open and read (bench/slowfs.cpp), nothing cached by the kernel.
echo "== Slow storage, $slow_files files, ${slow_delay_us} µs per request ($slow_runs pairs)"
slow_skip=
if [ ! -c /dev/fuse ]; then
    slow_skip="no /dev/fuse"
elif ! command -v fusermount3 >/dev/null || ! pkg-config --exists fuse3 2>/dev/null; then
    slow_skip="libfuse3 is not installed (Debian packages fuse3, libfuse3-dev)"
elif ! g++ -O2 -std=c++17 "$root/bench/slowfs.cpp" $(pkg-config --cflags --libs fuse3) \
         -o "$work/slowfs" 2>"$work/slowfs.log"; then
    slow_skip="bench/slowfs.cpp does not build: $(head -n 1 "$work/slowfs.log")"
else
    "$mkvop" --set "$slow_files" "$work/slowsrc"
    mkdir "$work/mnt"
    "$work/slowfs" "$work/slowsrc" "$work/mnt" "$slow_delay_us" >"$work/slowfs.log" 2>&1 &
    slowfs_pid=$!
    for (( k = 0; k < 100; ++k )); do
        mountpoint -q "$work/mnt" && break
        kill -0 "$slowfs_pid" 2>/dev/null || break
        sleep 0.1
    done
    mountpoint -q "$work/mnt" || slow_skip="the mount failed: $(head -n 1 "$work/slowfs.log")"
fi
if [ -n "$slow_skip" ]; then
    echo "  skipped: $slow_skip"
else
    cd "$work/mnt"
    # The file system lists no directory: the names come from its source.
    printf '%s\0' "${set_files[@]:0:slow_files}" >"$work/slow.names"
    compare "$slow_files files, ÷ tail" "$slow_runs" d_cmd "$work/slow.names" t_cmd "$work/slow.names"
    if [ -n "$old" ]; then
        compare "$slow_files files, ÷ the one-at-a-time build" "$slow_runs" \
            d_cmd "$work/slow.names" o_cmd "$work/slow.names"
    fi
    cd "$work"
fi
