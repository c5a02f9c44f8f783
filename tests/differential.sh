#!/usr/bin/env bash
# Runs dispvop and the build that examined files one at a time (commit
# c4dd5d9) side by side over random mixes of names, and reports every run in
# which their standard output bytes, standard error bytes or exit status
# differ.
#
#   tests/differential.sh [--seed N] [--runs N] [--jobs N] [--only K] [--keep] BUILD_DIR
#
# BUILD_DIR is a build of the test preset (build/test): dispvop, mkvop, the
# fault library tests/libdispvop_faults.so and, where libfuse3-dev was
# found, tests/flakyfs. The one-at-a-time build is made from this
# checkout's history once, with BUILD_DIR's build type and compiler, and
# kept as BUILD_DIR/differential/dispvop-c4dd5d9.
#
#   --seed N   the seed of the mixes (default: from the clock, printed):
#              the same seed and build give the same runs
#   --runs N   how many runs (default 100)
#   --jobs N   runs at a time (default: half the usable CPUs)
#   --only K   make and run only run K of the seed's runs, as a difference
#              report's rerun line says
#   --keep     keep the work directory even when every run passes
#
# Each run draws from the seed a mix of 1 to 5,000 names (most 400-3,000,
# some about the 384 files from which the pool reads ahead): valid
# intermediate files of many kinds, near-misses, short and empty files,
# missing names, directories, symbolic links, FIFOs, devices, names
# repeated; standard output's own file named among them (directly, by a
# hard or symbolic link, /dev/stdout, /dev/fd/1, /proc/self/fd/1); names
# through a descriptor of the process's table in the middle of the path
# (/proc/self/fd/N/x, /dev/fd/N/x, /dev/stdin/x) with inherited directories
# and standard input closed, a directory or a file; standard output a pipe,
# a file appended to or made, /dev/null, /dev/full, closed, or a file on a
# flakyfs mount whose first flush after a write fails, with that error
# pending before the run or not; calls refused through the fault library;
# 1 CPU, 2 CPUs or all. Both builds run the same command in directories of
# their own made alike, so that what one appends to a file is not the
# other's input; the files that every run names must be unchanged at the
# end.
#
# A run that differs is reported with its number, the seed, a line that
# reruns it alone, its command and a short diff, and the work directory
# (under $TMPDIR, default /tmp) is kept. The last line is
# `differential: N passed, M failed`; the status is 1 when M > 0, 2 when
# the script cannot run.
set -euo pipefail
shopt -s inherit_errexit

serial=c4dd5d9
seed=
runs=100
jobs=
only=
keep=false
usage() { sed -n '/^#   tests/,/^#   --keep/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
    case $1 in
        --seed) seed=${2:?}; shift 2 ;;
        --runs) runs=${2:?}; shift 2 ;;
        --jobs) jobs=${2:?}; shift 2 ;;
        --only) only=${2:?}; shift 2 ;;
        --keep) keep=true; shift ;;
        -h|--help) usage ;;
        -*) echo "differential: unknown option $1" >&2; usage ;;
        *) break ;;
    esac
done
[ $# -eq 1 ] || usage
for v in "${seed:-0}" "$runs" "${jobs:-1}" "${only:-1}"; do
    [[ $v =~ ^[0-9]+$ ]] || { echo "differential: not a number: $v" >&2; exit 2; }
done
[ -n "$seed" ] || seed=$(( $(date +%s%N) / 1000 % 1000000000 ))
die() { echo "differential: $*" >&2; exit 2; }

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/reference.sh"
build=$(realpath "$1")
dispvop=$build/dispvop
mkvop=$build/mkvop
faults_lib=$build/tests/libdispvop_faults.so
flakyfs=$build/tests/flakyfs
for f in "$dispvop" "$mkvop"; do
    [ -x "$f" ] || die "$f: not an executable (build the test preset first)"
done
[ -f "$faults_lib" ] || die "$faults_lib: missing (build the test preset first)"
for t in awk cmp diff taskset timeout flock mkfifo; do
    command -v "$t" >/dev/null || die "$t is needed"
done

# The CPUs this process may use.
cpu_ids=()
IFS=, read -ra ranges < <(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
for r in "${ranges[@]}"; do
    for (( c = ${r%-*}; c <= ${r#*-}; ++c )); do cpu_ids+=("$c"); done
done
[ -n "$jobs" ] || jobs=$(( ${#cpu_ids[@]} / 2 > 0 ? ${#cpu_ids[@]} / 2 : 1 ))
(( jobs > 0 )) || jobs=1

# --- The one-at-a-time build, made once per BUILD_DIR; concurrent scripts
# wait for the first to make it.
cache=$build/differential
reference=$cache/dispvop-$serial
mkdir -p "$cache"
{
    flock 9
    if [ ! -x "$reference" ]; then
        build_type=RelWithDebInfo
        compiler=()
        if [ -f "$build/CMakeCache.txt" ]; then
            bt=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
            cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
            [ -n "$bt" ] && build_type=$bt
            [ -n "$cxx" ] && compiler=("-DCMAKE_CXX_COMPILER=$cxx")
        fi
        echo "differential: building the one-at-a-time build ($serial) into $cache" >&2
        rm -rf "$cache/src" "$cache/src.log"
        made=$(build_reference "$root" "$serial" "$cache/src" "$build_type" "${compiler[@]}") ||
            die "no one-at-a-time build"
        cp "$made" "$reference.tmp"
        mv "$reference.tmp" "$reference"
        rm -rf "$cache/src" "$cache/src.log"
    fi
} 9>"$cache/lock"

work=$(mktemp -d "${TMPDIR:-/tmp}/dispvop-differential.XXXXXX")
pool=$work/pool
mnt=$work/mnt
back=$work/back
flakyfs_pid=
failed_any=false
# runs_left: the runs started and not yet waited for (this shell's jobs
# but the file system).
runs_left() {
    local pid
    for pid in $(jobs -p); do
        [ "$pid" = "$flakyfs_pid" ] || echo "$pid"
    done
}
cleanup() {
    local pid tries
    # Runs still going when the script is stopped end before the mount they
    # may use goes.
    for pid in $(runs_left); do kill "$pid" 2>/dev/null || true; done
    for pid in $(runs_left); do wait "$pid" 2>/dev/null || true; done
    if [ -n "$flakyfs_pid" ]; then
        # Unmounting ends the file system's loop; SIGTERM is not always seen
        # by a loop that is waiting for a request.
        fusermount3 -u "$mnt" 2>/dev/null || true
        kill "$flakyfs_pid" 2>/dev/null || true
        for (( tries = 0; tries < 50; ++tries )); do
            kill -0 "$flakyfs_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$flakyfs_pid" 2>/dev/null || true
        wait "$flakyfs_pid" 2>/dev/null || true
        # A file system that died leaves its mount behind.
        if mountpoint -q "$mnt" 2>/dev/null || ! stat "$mnt" >/dev/null 2>&1; then
            fusermount3 -u -z "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
        fi
    fi
    if $keep || $failed_any; then
        echo "differential: work directory kept: $work" >&2
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- The pool: files every run names and no run writes to.
mkdir -p "$pool"/{k,s,d/sub,l}
"$mkvop" --set 600 --seed $(( seed % 100000 + 1 )) "$pool/v" >/dev/null
kind() { local f=$1; shift; "$mkvop" "$@" "$pool/k/$f"; }
kind plain.part
kind over250.part --data 3000 --bcnt 10
kind v250.part --data 2490 --bcnt 10 --restored 1-250
kind v251.part --data 2500 --bcnt 10 --restored 1-3
kind unknown.part --bcnt 0 --restored 1
kind negbig.part --data 3 --bcnt -5 --restored 1
kind negsmall.part --data 3 --bcnt -2
kind nodtime.part --no-dtime --restored 2
kind negdtime.part --dtime -5400
kind maxdtime.part --dtime 8388607 --restored 1-3
kind mindtime.part --dtime -8388608
kind some.part --data 5000 --bcnt 500 --restored 1,3,5-9
kind all.part --data 1000 --bcnt 500 --restored 1-3
kind oldest.part --time '1980-01-01 00:00:00'
kind newest.part --time '2107-12-31 23:59:58'
kind shortname.part --name A.B
kind longname.part --name ABCDEFGH.XYZ
kind noext.part --name NOEXT.
kind bytes.part --name $'\x7f\xe9\xff.\x80\xc2'
kind data1.part --data 1
kind data0.part --data 0
kind fsize.part --fsize 999
kind offset.part --offset 5
kind negfsize.part --fsize -1 --offset -1
kind big.part --data 2147483647 --bcnt 10000000 --sparse
kind rejected-8g.part --data $(( (8 << 30) - 260 )) --fsize -260 --offset -260 --sparse
: >"$pool/s/empty"
printf x >"$pool/s/one"
# The block without its first byte; a valid block after one byte, which
# records a data area of 1,000.
tail -c 259 "$pool/k/plain.part" >"$pool/s/259"
head -c 260 /dev/zero >"$pool/s/260zero"
tail -c 261 "$pool/k/plain.part" >"$pool/s/261"
awk 'BEGIN { for (i = 0; i < 5000; ++i) printf "%c", 32 + i % 95 }' >"$pool/s/5000"
printf 'not a vop file\n' >"$pool/s/text"
cp "$pool/k/plain.part" "$pool/s/extra"
printf x >>"$pool/s/extra"
head -c -1 "$pool/k/plain.part" >"$pool/s/cut"
cp "$pool/k/plain.part" "$pool/s/noperm"
chmod 000 "$pool/s/noperm"
cp "$pool/k/some.part" "$pool/d/x"
cp "$pool/k/plain.part" "$pool/d/sub/x"
mkfifo "$pool/fifo"
ln -s ../v/00001.part "$pool/l/file"
ln -s ../d "$pool/l/dir"
ln -s ../nowhere "$pool/l/dangling"
ln -s loop "$pool/l/loop"
ln -s ../fifo "$pool/l/fifo"
kinds=$(cd "$pool" && echo k/*)
shorts=$(cd "$pool" && echo s/*)

# --- The FUSE file system, mounted once; each run's files are fresh names.
fuse_note=
if [ ! -x "$flakyfs" ]; then
    fuse_note="flakyfs was not built (libfuse3-dev and pkg-config at configure time)"
elif [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ]; then
    fuse_note="no usable /dev/fuse"
elif ! command -v fusermount3 >/dev/null; then
    fuse_note="fusermount3 is not installed"
else
    mkdir -p "$mnt" "$back/pool"
    # Files whose names begin with "slow" are slow to open and read.
    for i in 0 1 2 3 4 5 6 7; do cp "$pool/v/0000$i.part" "$back/pool/slow$i.part"; done
    "$flakyfs" "$back" "$mnt" "$work/flushes" 2000 >"$work/flakyfs.log" 2>&1 &
    flakyfs_pid=$!
    for (( k = 0; k < 100; ++k )); do
        [ "$(stat -c %d "$mnt")" != "$(stat -c %d "$work")" ] && break
        kill -0 "$flakyfs_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ "$(stat -c %d "$mnt" 2>/dev/null)" = "$(stat -c %d "$work")" ]; then
        fuse_note="the mount failed: $(head -n 1 "$work/flakyfs.log")"
        kill "$flakyfs_pid" 2>/dev/null || true
        wait "$flakyfs_pid" 2>/dev/null || true
        flakyfs_pid=
    fi
fi
have_fuse=$([ -z "$fuse_note" ] && echo 1 || echo 0)
# Links made through the mount, where the file system makes them: a hard
# link only where it shows the same file (device and inode) under both
# names.
fuse_links=
if [ -z "$fuse_note" ]; then
    : >"$back/probe"
    if ln "$mnt/probe" "$mnt/probe.hard" 2>/dev/null &&
       [ "$(stat -c %d:%i "$mnt/probe")" = "$(stat -c %d:%i "$mnt/probe.hard")" ]; then
        fuse_links+=" hard"
    fi
    if ln -s probe "$mnt/probe.sym" 2>/dev/null && [ -e "$mnt/probe.sym" ]; then
        fuse_links+=" sym"
    fi
fi

# The pool as the runs find it: no build may change a file it examines.
pool_dirs=("$pool")
[ -d "$back/pool" ] && pool_dirs+=("$back/pool")
pool_state() { find "${pool_dirs[@]}" -printf '%p %y %s %T@ %C@ %m\n' | sort; }
pool_state >"$work/pool.before"

# --- A run's mix, drawn from (seed, run) by a generator of its own
# (MINSTD, exact in any awk's doubles), so that a run can be made again
# alone. Writes the plan (one "key value" line each) and the names, one a
# line.
read -r -d '' generator <<'AWK' || true
function rnd() { state = (state * 48271) % 2147483647; return state }
function rint(n) { return int(rnd() / 2147483647 * n) }
function chance(p) { return rnd() / 2147483647 < p }
function oneof(s, sep,   a, n) { n = split(s, a, sep == "" ? " " : sep); return a[rint(n) + 1] }
function pool_name(rel) { return (chance(0.7) ? "../../pool/" : pool "/") rel }
function valid() { return pool_name(sprintf("v/%05d.part", rint(600))) }
# Mostly the lowest descriptors, which the tool's own opens take first.
function fd_n() { return oneof("3 3 3 4 4 5 6 7 8 9") }
function name(   r) {
    r = rint(1000)
    if (r < magic) {
        if (chance(0.4))
            return pool_name(oneof("d l/dir d/sub l/dir/ d/"))
        r = rint(14)
        if (r == 0) return "/proc/self/fd/" fd_n() "/x"
        if (r == 1) return "/dev/fd/" fd_n() "/x"
        if (r == 2) return "/proc/thread-self/fd/" fd_n() "/x"
        if (r == 3) return "/proc/self/fd/" fd_n() "/sub/../x"
        if (r == 4) return "/proc/self/fd/" fd_n() "/sub/x"
        if (r == 5) return "/proc/self/fd/" fd_n()
        if (r == 6) return "/dev/fd/" fd_n()
        if (r == 7) return "/proc/self/fd/" fd_n() "/"
        return oneof("/dev/stdin/x /dev/fd/0/x /proc/self/fd/0/ /proc/self/fd/0/x /dev/stdin /proc/self/fd/0 /proc/self/fd/3/x")
    }
    r -= magic
    if (r < 60) return pool_name(oneof(kinds))
    if (r < 100) return pool_name(oneof(shorts))
    if (r < 140) {
        r = rint(13)
        if (r == 0) return pool_name("v/99999.part")
        if (r == 1) return pool_name("v/00001.part/")
        if (r == 2) return pool_name("d/x/y")
        if (r == 3) return sprintf("%0300d", 0)
        if (r == 4) return pool_name(sprintf("%04000d/x", 0))
        if (r == 5) return "miss\033[2K\351\t.part"
        return oneof("nonexistent.part -h -- - no/such/dir/x ../nowhere ../../pool/s/empty/")
    }
    if (r < 190) {
        if (chance(0.3))
            return oneof("/dev/null /dev/zero /proc/self/status /proc/self/fd / . .. /proc/self/cwd/../../pool/d/x")
        return pool_name(oneof("d d/ d/sub d/x d/sub/x l/file l/dir l/dir/x l/dangling l/loop l/fifo fifo s/noperm"))
    }
    if (slow && r < 195) return mnt "/pool/slow" rint(8) ".part"
    return valid()
}
function rule(   r, p) {
    r = rint(30)
    p = names[1 + rint(n)]
    if (r == 0) return "unshare errno=EPERM"
    if (r == 1) return "close_range errno=ENOSYS"
    if (r == 2) return "unshare errno=EPERM\nclose_range errno=ENOSYS"
    if (r == 3) return "pthread_create nth=1 errno=EAGAIN"
    if (r == 4) return "pthread_create nth=" (2 + rint(8)) " errno=EAGAIN"
    if (r == 5) return "pthread_create from=2 errno=EAGAIN"
    if (r == 6) return "malloc nth=" (3 + rint(200)) " errno=ENOMEM"
    if (r == 7) return "malloc min=90000 errno=ENOMEM"
    if (r == 8) return "malloc min=90000 nth=" (1 + rint(8)) " errno=ENOMEM"
    if (r == 9) return "pread path=" p " errno=EIO"
    if (r == 10) return "pread path=" p " short=" (1 + rint(259))
    if (r == 11) return "pread path=" p " zero"
    if (r == 12) return "close path=" p " errno=EIO"
    if (r == 13) return "open path=" p " errno=EACCES"
    if (r == 14) return "fstat path=" p " errno=EIO"
    if (r == 15 || r == 21) return "fstat fd=1 errno=EIO nth=1"
    if (r == 16) return "write fd=1 errno=EIO nth=1"
    if (r == 17) return "write fd=1 errno=ENOSPC"
    if (r == 18) return "write fd=1 short=" (1 + rint(5000))
    if (r == 19) return "pread first=" (5 + rint(40)) " delay=2"
    if (r == 20) return "open first=" (5 + rint(20)) " delay=3"
    if (r == 22) return "sched_getaffinity cpus=" oneof("1 2 100 1024")
    if (r == 23) return "sched_getaffinity errno=EINVAL"
    if (r == 24) return "mprotect nth=" (1 + rint(8)) " errno=ENOMEM"
    if (r == 25) return "mprotect from=2 errno=ENOMEM"
    if (r == 26) return "futex first=" (1 + rint(200)) " errno=" oneof("EINTR EAGAIN")
    if (r == 27) return "futex nth=" (1 + rint(40)) " delay=" (1 + rint(20))
    if (r == 28) return "munmap errno=ENOMEM"
    return "pthread_create nth=" (1 + rint(3)) " delay=" (1 + rint(20))
}
BEGIN {
    state = (seed % 2147483646) + 1
    for (i = 0; i < 3; ++i) rnd()
    state = (state + run * 7919) % 2147483646 + 1
    for (i = 0; i < 8; ++i) rnd()

    r = rint(100)
    if (r < 5) n = 1 + rint(20)
    else if (r < 12) n = 21 + rint(360)
    else if (r < 17) n = 380 + rint(10)
    else if (r < 90) n = 400 + rint(2601)
    else n = 3001 + rint(2000)

    ncpu = split(cpus, cpu, ",")
    r = rint(10)
    if (r < 3 || ncpu == 1) list = cpu[1 + rint(ncpu)]
    else if (r < 6) { a = rint(ncpu); b = (a + 1 + rint(ncpu - 1)) % ncpu; list = cpu[a + 1] "," cpu[b + 1] }
    else list = cpus

    r = rint(100)
    if (fuse && r < 35) out = oneof("fuse-trunc fuse-append fuse-pending fuse-pending")
    else {
        r = rint(100)
        out = r < 30 ? "pipe" : r < 42 ? "null" : r < 75 ? "append" : r < 90 ? "new" : r < 95 ? "full" : "closed"
    }
    stdin = oneof("null null closed closed dir file")
    fds = oneof("none none 3d 3d 3d5d dup 3f")
    if (fuse && chance(0.1)) fds = "5w"
    r = rint(10)
    magic = r < 4 ? 10 : r < 7 ? 150 : 400
    slow = fuse && chance(0.3)

    for (i = 1; i <= n; ++i) names[i] = name()
    # Standard output's own file, among the names.
    if (out == "append") own = "out.part out.hard out.sym /dev/stdout /dev/fd/1 /proc/self/fd/1"
    else if (out == "new") own = "out.txt out.hard out.sym /dev/stdout /dev/fd/1"
    else if (out ~ /^fuse/) {
        own = "m/F m/F m/F out.fsym /dev/stdout /dev/fd/1 /proc/self/fd/1"
        if (links ~ /hard/) own = own " m/F.hard m/F.hard"
        if (links ~ /sym/) own = own " m/F.sym m/F.sym"
    }
    else own = "/dev/stdout /dev/fd/1"
    k = out == "append" || out == "new" || out ~ /^fuse/ ? rint(5) : rint(2)
    for (i = 0; i < k; ++i) names[1 + rint(n)] = oneof(own)
    if (fds == "5w" && chance(0.5)) names[1 + rint(n)] = "m/G"

    nrules = chance(0.45) ? 1 + rint(2) : 0
    print "n", n > plan
    print "cpus", list > plan
    print "out", out > plan
    print "outsrc", sprintf("v/%05d.part", rint(600)) > plan
    print "stdin", stdin > plan
    print "fds", fds > plan
    # Standard output's status refused where its file, appended to, is
    # among the names.
    if ((out == "append" || out == "fuse-append") && chance(0.15))
        print "rule", oneof("fstat fd=1 errno=EIO nth=1;fstat fd=1 errno=EIO", ";") > plan
    for (i = 0; i < nrules; ++i) {
        s = rule()
        m = split(s, part, "\n")
        for (j = 1; j <= m; ++j) print "rule", part[j] > plan
    }
    for (i = 1; i <= n; ++i) print names[i] > list_file
}
AWK

# make_side RUN TAG: the run's own files for one build, in RUN/TAG.
make_side() {
    local dir=$1/$2 tag=$2 fb
    mkdir "$dir"
    case $out in
        append)
            cp "$pool/$outsrc" "$dir/out.part"
            ln "$dir/out.part" "$dir/out.hard"
            ln -s out.part "$dir/out.sym" ;;
        new)
            : >"$dir/out.txt"
            ln "$dir/out.txt" "$dir/out.hard"
            ln -s out.txt "$dir/out.sym" ;;
    esac
    if [[ $out == fuse* || $fds == 5w ]]; then
        fb=$back/$(basename "$1")-$tag
        mkdir "$fb"
        if [ "$out" = fuse-append ]; then cp "$pool/$outsrc" "$fb/F"; else : >"$fb/F"; fi
        : >"$fb/G"
        ln -s "$mnt/$(basename "$1")-$tag" "$dir/m"
        ln -s m/F "$dir/out.fsym"
        if [[ $fuse_links == *hard* ]]; then ln "$dir/m/F" "$dir/m/F.hard"; fi
        if [[ $fuse_links == *sym* ]]; then ln -s F "$dir/m/F.sym"; fi
    fi
}

# side_command TAG: the shell text that runs "$D" over the names in the
# side's directory, its status that of dispvop; standard output and error
# end up where stdout_of and ../TAG.err say.
side_command() {
    local tag=$1 wrap inner outer pre='' p
    p=$(printf %q "$pool")
    wrap="timeout -k 10 300 taskset -c $cpus"
    if [ -n "$rules" ]; then
        wrap+=" env LD_PRELOAD=$(printf %q "$faults_lib") DISPVOP_FAULTS=$(printf %q "$rules")"
    fi
    inner="2>../$tag.err"
    case $stdin in
        null) inner+=" </dev/null" ;;
        closed) inner+=" <&-" ;;
        dir) inner+=" <$p/d" ;;
        file) inner+=" <$p/v/00002.part" ;;
    esac
    case $fds in
        3d) inner+=" 3<$p/d" ;;
        3d5d) inner+=" 3<$p/d 5<$p/d/sub" ;;
        dup) inner+=" 4>&1" ;;
        3f) inner+=" 3<$p/v/00003.part" ;;
        5w) pre="printf x >&5; " ;;
    esac
    case $out in
        pipe) outer="| cat >../$tag.out" ;;
        null) outer=">/dev/null" ;;
        append) outer=">>out.part" ;;
        new) outer=">out.txt" ;;
        full) outer=">/dev/full" ;;
        closed) outer=">&-" ;;
        fuse-trunc | fuse-pending) outer=">m/F" ;;
        fuse-append) outer=">>m/F" ;;
    esac
    [ "$out" = fuse-pending ] && pre="printf x; $pre"
    [ "$fds" = 5w ] && outer+=" 5>m/G"
    # Descriptors the script itself may have been given are not the run's.
    printf 'exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&- 10<&- 11<&- 12<&-; cd %q || exit 99; ' "$work/$k/$tag"
    printf 'mapfile -t names <../names || exit 99; '
    printf '( %sexec %s "$D" "${names[@]}" %s ) %s' "$pre" "$wrap" "$inner" "$outer"
    [ "$out" = pipe ] && printf '; exit "${PIPESTATUS[0]}"'
    return 0
}

# stdout_of RUN TAG: the file that holds what that side wrote to standard
# output, with what was there before, or nothing.
stdout_of() {
    case $out in
        pipe) echo "$1/$2.out" ;;
        append) echo "$1/$2/out.part" ;;
        new) echo "$1/$2/out.txt" ;;
        fuse*) echo "$back/$(basename "$1")-$2/F" ;;
        *) echo /dev/null ;;
    esac
}

# run_one K: makes run K, runs both builds, and writes K.result: "pass", or
# the report of a difference.
run_one() {
    k=$1
    local dir=$work/$k key value ref_rc new_rc ref_out new_out what=()
    mkdir "$dir"
    awk -v seed="$seed" -v run="$k" -v cpus="$(IFS=,; echo "${cpu_ids[*]}")" -v fuse="$have_fuse" -v links="$fuse_links" \
        -v pool="$pool" -v mnt="$mnt" -v kinds="$kinds" -v shorts="$shorts" \
        -v plan="$dir/plan" -v list_file="$dir/names" "$generator" </dev/null
    n='' cpus='' out='' outsrc='' stdin='' fds='' rules=''
    while read -r key value; do
        case $key in
            n) n=$value ;;
            cpus) cpus=$value ;;
            out) out=$value ;;
            outsrc) outsrc=$value ;;
            stdin) stdin=$value ;;
            fds) fds=$value ;;
            rule) rules+=${rules:+$'\n'}$value ;;
        esac
    done <"$dir/plan"
    make_side "$dir" ref
    make_side "$dir" new
    ref_rc=0 new_rc=0
    D=$reference bash -c "$(side_command ref)" || ref_rc=$?
    D=$dispvop bash -c "$(side_command new)" || new_rc=$?
    ref_out=$(stdout_of "$dir" ref)
    new_out=$(stdout_of "$dir" new)
    cmp -s "$ref_out" "$new_out" || what+=("standard output")
    cmp -s "$dir/ref.err" "$dir/new.err" || what+=("standard error")
    [ "$ref_rc" = "$new_rc" ] || what+=("status $ref_rc (one at a time) against $new_rc")
    if (( ${#what[@]} == 0 )); then
        echo pass >"$dir.result"
        if ! $keep; then
            rm -rf "$dir"
            # flakyfs keeps a file's error by inode number for as long as it
            # is mounted: a file written through the mount is emptied, not
            # removed, so that no later run's file gets its number.
            for f in "$back/$k-ref"/* "$back/$k-new"/*; do
                if [ -f "$f" ] && [ ! -L "$f" ]; then : >"$f"; fi
            done
        fi
        return 0
    fi
    {
        local list
        list=$(printf '%s, ' "${what[@]}")
        echo "run $k (seed $seed): differs in ${list%, }"
        echo "  rerun alone: tests/differential.sh --seed $seed --only $k $build"
        echo "  $n names, in $dir/names; the command, with D=$dispvop"
        echo "  (the same in $dir/ref with D=$reference):"
        echo "    $(side_command new)"
        if ! cmp -s "$ref_out" "$new_out"; then
            echo "  standard output (- one at a time, + dispvop):"
            { diff -a -U 1 "$ref_out" "$new_out" || true; } | sed -n '3,14{s/^/    /;p}' | cut -b 1-200
        fi
        if ! cmp -s "$dir/ref.err" "$dir/new.err"; then
            echo "  standard error (- one at a time, + dispvop):"
            { diff -a -U 1 "$dir/ref.err" "$dir/new.err" || true; } | sed -n '3,10{s/^/    /;p}' | cut -b 1-200
        fi
    } >"$dir.result"
}

echo "differential: seed $seed, $( [ -n "$only" ] && echo "run $only" || echo "$runs runs") of $dispvop" \
     "against $reference, $jobs at a time; FUSE outputs: ${fuse_note:-yes}"
if [ -n "$only" ]; then
    first=$only last=$only
else
    first=1 last=$runs
fi
passed=0 failed=0 shown=$first running=0
# show_done: prints, in run order, the results that are in.
show_done() {
    local f
    while (( shown <= last )) && [ -e "$work/$shown.status" ]; do
        f=$work/$shown.result
        if [ "$(cat "$work/$shown.status")" = 0 ] && [ "$(cat "$f")" = pass ]; then
            passed=$(( passed + 1 ))
        else
            failed=$(( failed + 1 ))
            failed_any=true
            if [ -s "$f" ]; then
                cat "$f"
            else
                echo "run $shown (seed $seed): the script could not make or run it:"
                tail -n 5 "$work/$shown.log" | sed 's/^/    /'
            fi
        fi
        shown=$(( shown + 1 ))
    done
}
# job K: run_one K with errexit in force (it is not inside a || list), its
# status into K.status.
job() {
    set +e
    ( set -e; run_one "$1" ) >"$work/$1.log" 2>&1
    echo "$?" >"$work/$1.status"
}
for (( r = first; r <= last; ++r )); do
    job "$r" &
    running=$(( running + 1 ))
    if (( running >= jobs )); then
        wait -n || true
        running=$(( running - 1 ))
    fi
    show_done
done
for pid in $(runs_left); do wait "$pid" || true; done
show_done
if ! pool_state | cmp -s "$work/pool.before" -; then
    echo "differential: files of the pool were changed:"
    pool_state | diff "$work/pool.before" - | sed -n '1,10s/^/    /p' || true
    failed_any=true
fi
echo "differential: $passed passed, $failed failed"
if $failed_any; then exit 1; fi
