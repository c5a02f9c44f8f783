#!/usr/bin/env bash
# Measures dispvop against what a user would run instead to use every CPU,
# `xargs -P` over `tail -q -c 260` (the same I/O per file: open, status,
# position at the last 260 bytes, read, close), against the build that
# examined files one at a time, and against the floor no tool can beat.
# bench/README.md says how to read each section.
#
#   bench/run.sh [--quick] [DISPVOP [BUILD_DIR]]
#
# BUILD_DIR holds mkvop, refuse, dispvop-timeline and
# bench/{timeit,noop,writeonly,parts,slowfs} of a build of this checkout;
# without it, the bench preset's build (build/bench/) is brought up to
# date and used. DISPVOP defaults to that build's. The
# reference builds take the build type and compiler of DISPVOP's own build
# directory, where it has a CMakeCache.txt. --quick: small file
# sets and few runs, to check that the script works; it never fails on a
# figure, only when a command it needs fails or the output differs from the
# one-at-a-time build's.
set -euo pipefail
shopt -s inherit_errexit

small=10000        # the main set
large=100000       # the large set, bare names in one argument vector
small_runs=21      # rounds of alternating runs over the main set
large_runs=21      # over the large set
tiny_runs=201      # over 1 and 50 files, whose times vary by 8-20 %
few_sizes=(65 100 300 1000 3000)  # small and medium runs, from the main set
few_runs=41        # rounds over each of those
sys_small=1001     # system calls per file: (calls(small+1) - calls(sys_small))
slow_files=1000    # on the slow file system
slow_runs=3
slow_delay_us=1000
reader_runs=3      # the large set into a slow reader
timeline_runs=21   # runs of dispvop-timeline over each of 1,000 files and the main set
if [ "${1:-}" = --quick ]; then
    small=1001 large=2000 small_runs=3 large_runs=3 tiny_runs=11 sys_small=101
    few_sizes=(65 1000) few_runs=3
    slow_files=100 slow_runs=1 reader_runs=1 timeline_runs=5
    shift
fi
# The last commit that examined files one at a time, and the last whose
# workers claimed files one by one.
serial=c4dd5d9
previous=65c43d4

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/reference.sh"
if [ $# -ge 2 ]; then
    bindir=$(realpath "$2")
else
    (cd "$root" && cmake --preset bench >/dev/null && cmake --build --preset bench >/dev/null)
    bindir=$root/build/bench
fi
dispvop=$(realpath "${1:-$bindir/dispvop}")
mkvop=$bindir/mkvop
timeit=$bindir/bench/timeit
noop=$bindir/bench/noop
writeonly=$bindir/bench/writeonly
timeline=$bindir/dispvop-timeline
parts=$bindir/bench/parts
for b in "$dispvop" "$mkvop" "$timeit" "$noop" "$writeonly"; do
    [ -x "$b" ] || { echo "run.sh: $b: not an executable (build this checkout first)" >&2; exit 2; }
done
command -v taskset >/dev/null || { echo "run.sh: taskset (util-linux) is needed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/dispvop-bench.XXXXXX")
slowfs_pid=
load_pids=()
cleanup() {
    if (( ${#load_pids[@]} )); then
        kill "${load_pids[@]}" 2>/dev/null
        wait "${load_pids[@]}" 2>/dev/null || true
    fi
    if [ -n "$slowfs_pid" ]; then
        fusermount3 -u "$work/mnt" 2>/dev/null || umount -l "$work/mnt" 2>/dev/null || true
        kill "$slowfs_pid" 2>/dev/null || true
        wait "$slowfs_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The CPUs this process may use, in order; a run on N CPUs is pinned to the
# first N of them, by timeit itself (--cpus), so that no other program is
# exec'd and timed with it.
cpu_ids=()
IFS=, read -ra ranges < <(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
for r in "${ranges[@]}"; do
    for (( c = ${r%-*}; c <= ${r#*-}; ++c )); do cpu_ids+=("$c"); done
done
cpus=${#cpu_ids[@]}
first_cpus() {
    local IFS=,
    echo "${cpu_ids[*]:0:$1}"
}
counts=()
for n in 1 2 4 8; do
    if (( n < cpus )); then counts+=("$n"); fi
done
counts+=("$cpus")

# div A B: A ÷ B to three places.
div() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.3f", a / b }'; }
# entry_bytes NAMES FILES: the mean length of dispvop's entries over the
# names in the file NAMES, which bench/writeonly then prints for each.
entry_bytes() { echo $(( ($(xargs -0 -a "$1" "$dispvop" | wc -c) + $2 / 2) / $2 )); }
# timeit prints one line per command: wall ms, CPU ms, and the first
# command's wall and CPU divided by this one's. fields K: line K's fields
# into the array named by the second argument.
rows=()
fields() { read -ra "$2" <<<"${rows[$1]}"; }

# --- The file sets: valid intermediate files of 300 B to 20 KB, 1 to 250
# volumes. Relative names, so every tool gets the same argument vector.
"$mkvop" --set "$small" "$work/set" >/dev/null
"$mkvop" --set "$large" "$work/big" >/dev/null
cd "$work/big"
big_files=(*.part)
cd "$work/set"
set_files=(*.part)
printf '%s\0' "${set_files[@]}" >"$work/set.names"
printf '%s\0' "${big_files[@]}" >"$work/big.names"
printf '%s\0' 00000.part >"$work/one.names"
printf '%s\0' "${set_files[@]:0:50}" >"$work/fifty.names"
for n in "${few_sizes[@]}"; do
    printf '%s\0' "${set_files[@]:0:$n}" >"$work/few-$n.names"
done
# Two sparse files: a data area of 2^31 - 1 bytes (accepted), and 8 GiB
# ending in a block whose 32-bit fields cannot hold its offset (rejected):
# they hold the low 32 bits of 8 GiB - 260, which are -260.
"$mkvop" --data $(( (1 << 31) - 1 )) --bcnt 1 --sparse "$work/accepted-2g.part"
"$mkvop" --data $(( (8 << 30) - 260 )) --fsize -260 --offset -260 --sparse "$work/rejected-8g.part"
"$mkvop" --data 740 "$work/small-1k.part"
tail_cmd=(tail -q -c 260)
# strace needs ptrace, which a container may not allow.
have_strace=false
if command -v strace >/dev/null && strace -o /dev/null true 2>/dev/null; then
    have_strace=true
fi

# --- The reference builds: older commits from this checkout's history,
# configured with the build type and compiler of the build under test and
# the hardening flags of this checkout's cmake/hardening.cmake (through
# bench/reference.cmake), their own hardening turned off.
build_type=Release
compiler=()
cache=$(dirname "$dispvop")/CMakeCache.txt
if [ -f "$cache" ]; then
    bt=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache")
    cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache")
    [ -n "$bt" ] && build_type=$bt
    [ -n "$cxx" ] && compiler=("-DCMAKE_CXX_COMPILER=$cxx")
fi
# reference COMMIT: the path of that commit's dispvop, or a reason on
# standard error and status 1.
reference() { build_reference "$root" "$1" "$work/ref-$1" "$build_type" "${compiler[@]}"; }
old=$(reference "$serial" 2>"$work/why") || old=
old_note=$(cat "$work/why")
prev=$(reference "$previous" 2>"$work/why") || prev=
prev_note=$(cat "$work/why")

# --- Refused system calls, as a container's seccomp profile refuses them.
refuse=$bindir/refuse
refuse_note=
if [ ! -x "$refuse" ]; then
    refuse_note="$refuse was not built"
elif ! "$refuse" unshare -- true 2>"$work/why"; then
    refuse_note="refuse cannot install its filter here: $(head -n 1 "$work/why")"
fi

echo "machine:  usable CPUs $cpus of $(nproc --all) online, $(uname -sr), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "dispvop:  $dispvop"
echo "tail:     $(command -v tail) ($(tail --version | head -n 1))"
echo "builds:   $build_type, hardened by cmake/hardening.cmake;" \
     "one at a time ($serial): ${old:-$old_note}; previous ($previous): ${prev:-$prev_note}"
echo "files:    $small and $large generated; output over $small: $("$dispvop" "${set_files[@]}" | wc -c) bytes"

# Whatever the number of workers, and with unshare refused, the output is
# the one-at-a-time build's (or, without it, that of runs too small to
# start a worker). expect SET: that output over the names of the array
# named SET, into $work/SET.want.
if [ -n "$old" ]; then
    want_desc="the one-at-a-time build's"
else
    want_desc="that of runs of 50 files"
fi
expect() {
    local -n files=$1
    if [ -n "$old" ]; then
        "$old" "${files[@]}"
    else
        for (( k = 0; k < ${#files[@]}; k += 50 )); do "$dispvop" "${files[@]:k:50}"; done
    fi >"$work/$1.want"
}
# same_output SET COMMAND...: stops the run unless COMMAND over the set
# prints what expect SET wrote.
same_output() {
    local -n files=$1
    if ! "${@:2}" "${files[@]}" | cmp -s "$work/$1.want" -; then
        echo "run.sh: the output of '${*:2}' over ${#files[@]} files differs from $want_desc" >&2
        exit 1
    fi
}
for dir in set big; do
    cd "$work/$dir"
    expect "${dir}_files"
    same_output "${dir}_files" "$dispvop"
    same_output "${dir}_files" taskset -c "$(first_cpus 1)" "$dispvop"
    if [ -z "$refuse_note" ]; then
        same_output "${dir}_files" "$refuse" unshare -- "$dispvop"
    fi
done
refused_desc=", also with unshare refused"
[ -n "$refuse_note" ] && refused_desc=" (unshare refused: skipped)"
echo "output:   $want_desc over both sets, on all CPUs and on one$refused_desc"
echo

# --- Scaling: for each CPU count one timeit call, so that every figure of
# a row comes from the same alternating rounds. Output into a pipe that is
# read and thrown away. Every command of a row is pinned the same way, by
# timeit; the do-nothing program also runs unpinned, and the median ratio
# of the two shows what pinning adds to the floor: about 1, unless a
# wrapper is exec'd with the command.
# scaling LABEL NAMES FILES ROUNDS
scaling() {
    local label=$1 names=$2 files=$3 rounds=$4 n out
    local allowed=() refused=() pinning= four= alone= per
    per=$(entry_bytes "$names" "$files")
    echo "== Scaling, $label files, warm cache, output into a pipe: medians, rounds $rounds"
    for n in "${counts[@]}"; do
        local pin=(--cpus "$(first_cpus "$n")")
        local cmds=("${pin[@]}" --names "$names" "$dispvop"
                    ::: "${pin[@]}" xargs -0 -a "$names" -P "$n" -n $(( (files + n - 1) / n )) "${tail_cmd[@]}"
                    ::: "${pin[@]}" --names "$names" "$noop"
                    ::: --names "$names" "$noop")
        local k=4 k_old= k_ref= k_four= k_alone=
        if [ -n "$old" ]; then
            cmds+=(::: "${pin[@]}" --names "$names" "$old"); k_old=$(( k++ ))
        fi
        if [ -z "$refuse_note" ]; then
            cmds+=(::: "${pin[@]}" --names "$names" "$refuse" unshare -- "$dispvop"); k_ref=$(( k++ ))
        fi
        if (( n == cpus && n > 4 )); then
            cmds+=(::: --cpus "$(first_cpus 4)" --names "$names" "$dispvop"); k_four=$(( k++ ))
        fi
        if (( n == cpus )); then
            cmds+=(::: "${pin[@]}" --names "$names" "$writeonly" "$per"); k_alone=$(( k++ ))
        fi
        # The last line: the pinned do-nothing program ÷ the unpinned one.
        out=$("$timeit" --runs "$rounds" --out pipe --ratio 2:3 -- "${cmds[@]}")
        mapfile -t rows <<<"$out"
        local d x z p o r q w floor= spread=
        fields 0 d; fields 1 x; fields 2 z; fields "$k" p
        pinning+=$(printf ', %d CPU%s %.3f' "$n" "$( (( n > 1 )) && echo s)" "${p[0]}")
        if [ -n "$k_old" ]; then
            fields "$k_old" o
            spread=$(awk -v c="${o[1]}" -v n="$n" 'BEGIN { print c / n }')
            floor=$(awk -v z="${z[0]}" -v s="$spread" 'BEGIN { print z + s }')
            allowed+=("$(printf '  %4d %9.2f %9.3f %9.3f %9.3f %9.3f %9.3f %9s %9.2f %9.2f %9.3f' "$n" "${d[0]}" \
                "${x[2]}" "${o[2]}" "${z[0]}" "$spread" "$floor" "$(div "${d[0]}" "$floor")" "${d[1]}" "${o[1]}" \
                "${o[3]}")")
        else
            allowed+=("$(printf '  %4d %9.2f %9.3f %9s %9.3f %9s %9s %9s %9.2f %9s %9s' "$n" "${d[0]}" "${x[2]}" - \
                "${z[0]}" - - - "${d[1]}" - -)")
        fi
        if [ -n "$k_ref" ]; then
            fields "$k_ref" r
            refused+=("$(printf '  %4d %9.2f %9s %9s %9.2f %9s' "$n" "${r[0]}" "$(div 1 "${r[2]}")" \
                "$(div "${r[0]}" "${x[0]}")" "${r[1]}" "$([ -n "$k_old" ] && div "${r[1]}" "${o[1]}" || echo -)")")
        fi
        if [ -n "$k_four" ]; then
            fields "$k_four" q
            four=$(printf '  all %d CPUs ÷ 4 CPUs, wall, in the same rounds: %.3f (4 CPUs: %.2f ms)' "$n" "${q[2]}" "${q[0]}")
        fi
        if [ -n "$k_alone" ]; then
            fields "$k_alone" w
            alone=$(printf '  the output alone, all %d CPUs, in the same rounds: bench/writeonly (%d-byte entries) %.2f ms; ÷ floor %s; dispvop ÷ it %.3f' \
                "$n" "$per" "${w[0]}" "$([ -n "$floor" ] && div "${w[0]}" "$floor" || echo -)" "${w[2]}")
        fi
    done
    printf '  %4s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n' CPUs "wall ms" "÷ xargs" "÷ 1-by-1" "noop ms" \
        "1b1 CPU/N" "floor ms" "÷ floor" "CPU ms" "1-by-1 ms" "CPU ÷ 1-by-1"
    printf '%s\n' "${allowed[@]}"
    [ -n "$four" ] && echo "$four"
    echo "$alone"
    echo "  wrapper check: bench/noop pinned ÷ unpinned, wall, in the same rounds: ${pinning#, }"
    if [ -n "$refuse_note" ]; then
        echo "  unshare refused: skipped, $refuse_note"
    else
        echo "  unshare refused (seccomp), in the same rounds:"
        printf '  %4s %9s %9s %9s %9s %9s\n' CPUs "wall ms" "÷ allowed" "÷ xargs" "CPU ms" "CPU ÷ 1-by-1"
        printf '%s\n' "${refused[@]}"
    fi
    echo
}
cd "$work/set"
# Small and medium runs: a few hundred volumes' files, or one directory.
for n in "${few_sizes[@]}"; do
    scaling "$n" "$work/few-$n.names" "$n" "$(( n < small ? few_runs : small_runs ))"
done
scaling "$small" "$work/set.names" "$small" "$small_runs"
cd "$work/big"
scaling "$large" "$work/big.names" "$large" "$large_runs"

# --- A tree handed over by xargs: the large set through `xargs -0
# dispvop`, which splits it into runs as its buffer allows, against the
# parallel tail a user would write; the floor is xargs running bench/noop
# over the same list, plus the one-at-a-time build's CPU time ÷ the CPUs.
echo "== The large set through xargs -0, all $cpus CPUs, output into a pipe: medians, rounds $large_runs"
cd "$work/big"
tree=(::: xargs -0 -a "$work/big.names" -P "$cpus" -n $(( (large + cpus - 1) / cpus )) "${tail_cmd[@]}"
      ::: xargs -0 -a "$work/big.names" "$noop"
      ::: xargs -0 -a "$work/big.names" "$writeonly" "$(entry_bytes "$work/big.names" "$large")")
[ -n "$old" ] && tree+=(::: xargs -0 -a "$work/big.names" "$old")
out=$("$timeit" --runs "$large_runs" --out pipe -- xargs -0 -a "$work/big.names" "$dispvop" "${tree[@]}")
mapfile -t rows <<<"$out"
fields 0 d; fields 1 x; fields 2 z; fields 3 w
runs=$(xargs -0 -a "$work/big.names" sh -c 'echo x' sh | wc -l)
floor=
if [ -n "$old" ]; then
    fields 4 o
    floor=$(awk -v z="${z[0]}" -v c="${o[1]}" -v n="$cpus" 'BEGIN { print z + c / n }')
    printf '  dispvop %.2f ms in %d runs; ÷ xargs -P %d tail %s; ÷ floor %s (%.2f ms); CPU ÷ one at a time %s\n' \
        "${d[0]}" "$runs" "$cpus" "${x[2]}" "$(div "${d[0]}" "$floor")" "$floor" "$(div "${d[1]}" "${o[1]}")"
else
    printf '  dispvop %.2f ms in %d runs; ÷ xargs -P %d tail %s; floor: no one-at-a-time build\n' \
        "${d[0]}" "$runs" "$cpus" "${x[2]}"
fi
printf '  the output alone: xargs -0 bench/writeonly %.2f ms; ÷ floor %s; dispvop ÷ it %.3f\n' \
    "${w[0]}" "$([ -n "$floor" ] && div "${w[0]}" "$floor" || echo -)" "${w[2]}"
echo

# --- A timeline of a pooled run: dispvop-timeline (dispvop with its steps
# marked, built by the bench preset) writes when each thread reached each
# step. For each step, the median over the runs of its time from main
# begun, and of its span from the step it follows, beside what the same
# part costs alone (bench/parts, bench/noop, the one-at-a-time build); then
# what the marks cost, dispvop-timeline ÷ dispvop in the same rounds.
echo "== A timeline of a pooled run, all $cpus CPUs, output into a pipe: medians over $timeline_runs runs, µs"
if [ ! -x "$timeline" ] || [ ! -x "$parts" ]; then
    echo "  skipped: $timeline or $parts was not built (the bench preset builds both)"
else
    cd "$work/set"
    # median_of: the median of the numbers on standard input, or "-".
    median_of() {
        sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else printf "%.0f\n", v[int((NR + 1) / 2)] }'
    }
    : >"$work/parts.txt"
    for (( r = 0; r < timeline_runs; ++r )); do
        "$parts" census >>"$work/parts.txt"
        "$parts" thread >>"$work/parts.txt"
    done
    part() { awk -v k="$1" '$1 == k { print $2 / 1000 }' "$work/parts.txt" | median_of; }
    p_cpus=$(part cpus) p_fds=$(part descriptors) p_create=$(part create)
    p_first=$(awk '$1 == "create" { c = $2 } $1 == "begun" { print ($2 - c) / 1000 }' "$work/parts.txt" | median_of)
    for n in 1000 "$small"; do
        names=("${set_files[@]:0:n}")
        printf '%s\0' "${names[@]}" >"$work/timeline.names"
        : >"$work/timeline.all"
        for (( r = 0; r < timeline_runs; ++r )); do
            # A new file each time: ext4 flushes a file truncated over its
            # data at its close, which would hold up the exit.
            rm -f "$work/timeline.one"
            DISPVOP_TIMELINE_OUT=$work/timeline.one "$timeline" "${names[@]}" | cat >/dev/null
            awk -v r="$r" '{ print r, $0 }' "$work/timeline.one" >>"$work/timeline.all"
        done
        # Each run's steps as "RUN KEY µs" lines: worker 0's and the last
        # worker's, the first and last write, the last thread's end and join.
        awk '{ r = $1; s = $2; t = $3; v = $4 / 1000
               if (s == "report_written") { if (!((r, "first_write") in at)) at[r, "first_write"] = v; at[r, "last_write"] = v; next }
               if (s == "thread_ended") { at[r, t >= 2 ? "workers_ended" : "starter_ended"] = v; next }
               if (s == "joined") { at[r, "last_join"] = v; next }
               if (t >= 2) { if (!(r in last) || t - 2 > last[r]) last[r] = t - 2; w[r, s, t - 2] = v; next }
               at[r, s] = v }
             END { for (k in at) { split(k, p, SUBSEP); print p[1], p[2], at[k] }
                   for (k in w) { split(k, p, SUBSEP)
                                  if (p[3] == 0) print p[1], "w0_" p[2], w[k]
                                  if (p[3] == last[p[1]]) print p[1], "wl_" p[2], w[k] }
                   for (r in last) print r, "workers", last[r] + 1 }' "$work/timeline.all" >"$work/timeline.steps"
        at() { awk -v k="$1" '$2 == k { print $3 }' "$work/timeline.steps" | median_of; }
        span() {
            awk -v a="$1" -v b="$2" '$2 == a { x[$1] = $3 } $2 == b { y[$1] = $3 }
                END { for (r in x) if (r in y) print x[r] - y[r] }' "$work/timeline.steps" | median_of
        }
        workers=$(at workers)
        # The whole run against the same binary unmarked and the floor's
        # first part, in the same rounds; the marks with the write-out
        # (into /dev/null: a file overwritten each round would add the file
        # system's flush), each under env, which sets the file for one and
        # nothing for the other.
        cmds=(--names "$work/timeline.names" "$timeline" ::: --names "$work/timeline.names" "$dispvop"
              ::: --names "$work/timeline.names" "$noop"
              ::: --names "$work/timeline.names" env DISPVOP_TIMELINE_OUT=/dev/null "$timeline"
              ::: --names "$work/timeline.names" env "$dispvop")
        [ -n "$old" ] && cmds+=(::: --names "$work/timeline.names" "$old")
        out=$("$timeit" --runs "$timeline_runs" --out pipe --ratio 3:4 -- "${cmds[@]}")
        mapfile -t rows <<<"$out"
        fields 0 m; fields 1 d; fields 2 z
        examine=-
        if [ -n "$old" ]; then
            fields 5 o; fields 6 e
            [ "$workers" != - ] && examine=$(awk -v c="${o[1]}" -v n="$workers" 'BEGIN { printf "%.0f", c * 1000 / n }')
        else
            fields 5 e
        fi
        echo "  $n files, $workers workers (a median):"
        printf '    %-40s %7s %-22s %7s %7s  %s\n' step at "span from" span alone "the part alone"
        row() { printf '    %-40s %7s %-22s %7s %7s  %s\n' "$1" "$(at "$2")" "$4" "$(span "$2" "$3")" "$5" "$6"; }
        row "CPUs counted (usable_cpus)" cpus_counted main_begun "main begun" "$p_cpus" "bench/parts census"
        row "a descriptor free (descriptor_free)" descriptors_counted cpus_counted "CPUs counted" "$p_fds" \
            "bench/parts census"
        row "starter made (pthread_create returned)" starter_made descriptors_counted "a descriptor free" \
            "$p_create" "bench/parts thread: create"
        row "starter at its first instruction" starter_begun starter_made "starter made" "$p_first" \
            "bench/parts thread: create returned to first instruction"
        row "starter's table taken (empty_table)" table_taken starter_begun "starter begun" - -
        row "worker 0 made" w0_worker_made table_taken "table taken" "$p_create" \
            "bench/parts thread: create (rings and stacks are had first)"
        row "worker 0 at its first instruction" w0_worker_begun w0_worker_made "worker 0 made" "$p_first" \
            "bench/parts thread: create returned to first instruction"
        row "worker 0 at its first claim" w0_first_claim w0_worker_begun "worker 0 begun" - -
        row "last worker made" wl_worker_made w0_worker_made "worker 0 made" \
            "$(awk -v c="$p_create" -v n="$workers" 'BEGIN { if (n == "-") print "-"; else printf "%.0f", c * (n - 1) }')" \
            "bench/parts thread: create × (workers - 1)"
        row "last worker at its first instruction" wl_worker_begun wl_worker_made "last worker made" "$p_first" \
            "bench/parts thread: create returned to first instruction"
        row "last worker at its first claim" wl_first_claim wl_worker_begun "last worker begun" - -
        row "first report written (first write)" first_write w0_first_claim "worker 0's first claim" - -
        row "last report written (last write)" last_write w0_first_claim "worker 0's first claim" "$examine" \
            "one at a time's CPU ÷ workers"
        # The examining alone: the same files on as many new threads, set up
        # as workers are and released together, a fresh process each time.
        p_examine=-
        if [ "$workers" != - ]; then
            p_examine=$(for (( r = 0; r < timeline_runs; ++r )); do "$parts" examine "$workers" "${names[@]}"; done |
                awk '$1 == "examine" { print $2 / 1000 }' | median_of)
        fi
        printf '    %-40s %7s %-22s %7s %7s  %s\n' "" "" "" "" "$p_examine" \
            "bench/parts examine: as many new threads, released together"
        row "last worker ended" workers_ended last_write "last write" - -
        row "starter ended" starter_ended last_write "last write" - -
        row "last thread joined" last_join last_write "last write" - -
        row "exit (end of main)" exited last_join "last thread joined" - -
        printf '    whole run (timeit wall): %.0f µs; exec and exit of bench/noop, same names: %.0f µs;' \
            "$(awk -v x="${d[0]}" 'BEGIN { print x * 1000 }')" "$(awk -v x="${z[0]}" 'BEGIN { print x * 1000 }')"
        printf ' beyond main: %s µs\n' "$(awk -v x="${d[0]}" -v y="$(at exited)" 'BEGIN { if (y == "-") print "-"; else printf "%.0f", x * 1000 - y }')"
        printf '    the marks cost, in the same rounds: dispvop-timeline ÷ dispvop, wall %.3f; with the write-out %.3f\n' \
            "${d[2]}" "${e[0]}"
        # A thread's first child is queued on its maker's CPU: the CPU of
        # each mark says how often (main's at the census, the starter's at
        # its table).
        awk '$2 == "descriptors_counted" && $3 == 0 { m[$1] = $5 }
             $2 == "starter_begun" { s[$1] = $5 }
             $2 == "table_taken" { t[$1] = $5 }
             $2 == "worker_begun" && $3 == 2 { w[$1] = $5 }
             END { for (r in s) { n++; a += (r in m) && s[r] == m[r]; b += (r in t) && (r in w) && w[r] == t[r] }
                   printf "    on its maker'"'"'s CPU at its first instruction: the starter in %d of %d runs, worker 0 in %d\n", a, n, b }' \
            "$work/timeline.all"
    done
fi
echo

# --- The small and medium runs again on a busy machine: one busy loop for
# every CPU, started and stopped here, against the one-at-a-time build in
# the same rounds.
echo "== Every CPU kept busy by another process: dispvop ÷ one at a time, wall, medians, rounds $few_runs"
if [ -n "$old" ]; then
    for (( c = 0; c < cpus; ++c )); do
        sh -c 'while :; do :; done' &
        load_pids+=("$!")
    done
    cd "$work/set"
    for n in "${few_sizes[@]}"; do
        (( n == 300 || n == 3000 )) && continue
        out=$("$timeit" --runs "$few_runs" --out pipe -- --names "$work/few-$n.names" "$dispvop" \
            ::: --names "$work/few-$n.names" "$old")
        mapfile -t rows <<<"$out"
        fields 0 d; fields 1 o
        printf '  %5d files: %.2f ms; one at a time %.2f ms; ÷ one at a time %s\n' "$n" "${d[0]}" "${o[0]}" "${o[2]}"
    done
    kill "${load_pids[@]}" 2>/dev/null
    wait "${load_pids[@]}" 2>/dev/null || true
    load_pids=()
else
    echo "  skipped: no one-at-a-time build ($old_note)"
fi
echo

# --- Small runs, which never start a worker, against both reference builds.
echo "== 1 and 50 files, output to /dev/null: dispvop ÷ the reference builds: medians, rounds $tiny_runs"
cd "$work/set"
if [ -n "$old" ] && [ -n "$prev" ]; then
    for names in one fifty; do
        out=$("$timeit" --runs "$tiny_runs" -- --names "$work/$names.names" "$dispvop" \
                  ::: --names "$work/$names.names" "$prev" ::: --names "$work/$names.names" "$old")
        mapfile -t rows <<<"$out"
        fields 0 d; fields 1 p; fields 2 o
        printf '  %-9s %6.3f ms   ÷ %s %6.3f (%6.3f ms)   ÷ %s %6.3f (%6.3f ms)\n' \
            "$([ $names = one ] && echo 1 file || echo 50 files)" "${d[0]}" \
            "$previous" "${p[2]}" "${p[0]}" "$serial" "${o[2]}" "${o[0]}"
    done
else
    echo "  skipped: ${old:+$prev_note}${old:-$old_note}"
fi
echo

# --- System calls: strace -c -f (threads included, futex too) over small+1
# names minus over sys_small names, per file, so that start-up and thread
# creation cancel out.
sys_big=$(( small + 1 ))
echo "== System calls per file (strace -c -f: calls over $sys_big files - over $sys_small, ÷ $(( sys_big - sys_small )))"
if $have_strace; then
    # "name count" lines of a strace -c summary, and its total as "total N".
    strace_counts() {
        strace -c -f -o "$work/strace.txt" "$@" >/dev/null
        awk '$NF == "total" { print "total", $4; next }
             $1 ~ /^[0-9.]+$/ && NF >= 5 { print $NF, $4 }' "$work/strace.txt"
    }
    many=("${set_files[@]}" 00000.part)
    few=("${set_files[@]:0:sys_small}")
    per_file() {
        local label=$1
        shift
        strace_counts "$@" "${few[@]}" >"$work/few.txt"
        strace_counts "$@" "${many[@]}" >"$work/many.txt"
        awk -v label="$label" -v n=$(( sys_big - sys_small )) 'NR == FNR { base[$1] = $2; next }
            { d = ($2 - base[$1]) / n; if ($1 == "total") total = d; else if (d > 0.0005) parts = parts sprintf(" %s %.3f", $1, d) }
            END { printf "  %-22s %.3f per file:%s\n", label, total, parts }' "$work/few.txt" "$work/many.txt"
    }
    per_file "dispvop, $cpus CPUs" "$dispvop"
    if (( cpus > 2 )); then
        per_file "dispvop, 2 CPUs" taskset -c "$(first_cpus 2)" "$dispvop"
    fi
    per_file "tail" "${tail_cmd[@]}"
else
    echo "  skipped: strace is not installed or cannot trace here"
fi
echo

# --- Bytes read from each sparse file: the reads on its own descriptor
# (strace -y names the file), not those of the dynamic loader; and the
# time for each against a 1 KB file, the same whatever the length.
echo "== Sparse files: bytes read (strace -e trace=read,pread64,readv,preadv), time ÷ a 1 KB file's"
for f in accepted-2g.part rejected-8g.part; do
    path=$work/$f
    if $have_strace; then
        line="  $f ($(stat -c %s "$path") bytes, $(du -k "$path" | cut -f1) KiB on disk), bytes read:"
        for tool in dispvop tail; do
            if [ $tool = dispvop ]; then cmd=("$dispvop"); else cmd=("${tail_cmd[@]}"); fi
            strace -y -e trace=read,pread64,readv,preadv -o "$work/reads.txt" "${cmd[@]}" "$path" >/dev/null
            bytes=$(awk -v p="<$path>" 'index($0, p) { n = $NF; if (n > 0) sum += n } END { print sum + 0 }' "$work/reads.txt")
            line+=" $tool $bytes,"
        done
        echo "${line%,}"
    else
        echo "  $f: bytes read: skipped, strace is not installed or cannot trace here"
    fi
    echo "    dispvop: $(cd "$work" && "$dispvop" "$f" | cut -c1-100)"
done
out=$("$timeit" --runs 7 -- "$dispvop" "$work/small-1k.part" ::: "$dispvop" "$work/accepted-2g.part" \
          ::: "$dispvop" "$work/rejected-8g.part")
mapfile -t rows <<<"$out"
fields 0 s; fields 1 a; fields 2 r
printf '  small-1k.part %.3f ms; ÷ accepted-2g.part %.3f, ÷ rejected-8g.part %.3f\n' "${s[0]}" "${a[2]}" "${r[2]}"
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
        printf '%s\n' "${v[@]}" | sort -n | sed -n 3p
    }
    cd "$work/big"
    argv_kib=$(printf '%s\n' "${big_files[@]}" | awk '{ n += length($0) + 1 + 8 } END { printf "%.0f", n / 1024 }')
    d1=$(rss "$dispvop" 00000.part)
    t1=$(rss "${tail_cmd[@]}" 00000.part)
    printf '  %-8s 1 file %6d KiB\n' dispvop "$d1"
    printf '  %-8s 1 file %6d KiB\n' tail "$t1"
    # At 1,000 and the main set's count, and the large set, beside the
    # one-at-a-time build and tail over the same names.
    for n in 1000 "$small" "$large"; do
        (( n > large )) && continue
        names=("${big_files[@]:0:n}")
        dn=$(rss "$dispvop" "${names[@]}")
        tn=$(rss "${tail_cmd[@]}" "${names[@]}")
        line=$(printf '  %6d files: dispvop %6d KiB, tail %6d KiB' "$n" "$dn" "$tn")
        if [ -n "$old" ]; then
            on=$(rss "$old" "${names[@]}")
            line+=$(printf ', one at a time %6d KiB (dispvop +%d KiB)' "$on" $(( dn - on )))
        fi
        echo "$line"
    done
    echo "  argument vector of $large bare names: about $argv_kib KiB (strings and pointers)"
else
    echo "  skipped: /usr/bin/time is not installed (Debian package time)"
fi
echo

# --- A slow reader: the whole large set into a pipe read 64 KiB at a time
# every 5 ms, so the tool spends most of the run waiting for room.
echo "== $large files into a reader that takes 64 KiB every 5 ms: medians, rounds $reader_runs"
cd "$work/big"
if [ -n "$old" ]; then
    out=$("$timeit" --runs "$reader_runs" --out pipe:65536:5 -- --names "$work/big.names" "$dispvop" \
              ::: --names "$work/big.names" "$old")
    mapfile -t rows <<<"$out"
    fields 0 d; fields 1 o
    printf '  CPU (user + system) %.1f ms, wall %.1f ms; one at a time %.1f ms, wall %.1f ms; CPU ÷ one at a time %.3f\n' \
        "${d[1]}" "${d[0]}" "${o[1]}" "${o[0]}" "${o[3]}"
else
    out=$("$timeit" --runs "$reader_runs" --out pipe:65536:5 -- --names "$work/big.names" "$dispvop")
    rows=("$out")
    fields 0 d
    printf '  CPU (user + system) %.1f ms, wall %.1f ms; one at a time: %s\n' "${d[1]}" "${d[0]}" "$old_note"
fi
echo

# --- Slow storage: the files behind a FUSE file system that delays every
# lookup, open and read (bench/slowfs.cpp), nothing cached by the kernel.
echo "== Slow storage, $slow_files files, ${slow_delay_us} µs per request: medians, rounds $slow_runs"
slowfs=$bindir/bench/slowfs
slow_skip=
if [ ! -x "$slowfs" ]; then
    slow_skip="$slowfs was not built (libfuse3-dev and pkg-config are needed at configure time)"
elif [ ! -c /dev/fuse ]; then
    slow_skip="no /dev/fuse"
elif ! command -v fusermount3 >/dev/null; then
    slow_skip="fusermount3 is not installed (Debian package fuse3)"
else
    "$mkvop" --set "$slow_files" "$work/slowsrc" >/dev/null
    mkdir "$work/mnt"
    "$slowfs" "$work/slowsrc" "$work/mnt" "$slow_delay_us" >"$work/slowfs.log" 2>&1 &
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
    cmds=(--names "$work/slow.names" "$dispvop" ::: --names "$work/slow.names" "${tail_cmd[@]}")
    [ -n "$old" ] && cmds+=(::: --names "$work/slow.names" "$old")
    out=$("$timeit" --runs "$slow_runs" --warmup 0 -- "${cmds[@]}")
    mapfile -t rows <<<"$out"
    fields 0 d; fields 1 t
    printf '  dispvop %.1f ms; ÷ tail %.3f (%.1f ms)' "${d[0]}" "${t[2]}" "${t[0]}"
    if [ -n "$old" ]; then
        fields 2 o
        printf '; ÷ one at a time %.3f (%.1f ms)' "${o[2]}" "${o[0]}"
    fi
    echo
    cd "$work"
fi
