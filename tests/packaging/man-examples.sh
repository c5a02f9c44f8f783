#!/bin/sh
# Runs what the man page shows: its sample report must be what dispvop
# prints, its find lines must report the .part files of a tree and print
# nothing where none match, and its awk example must list exactly the
# files that are not known to be complete.
#   man-examples.sh PAGE DISPVOP MKVOP [EMULATOR...]
# With an emulator (a cross build), both programs are started through it.
set -eu
page=$1 dispvop=$2 mkvop=$3
shift 3
export LC_ALL=C

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
mkdir bin restore restore/subdir

# bin/NAME runs PROGRAM, through the emulator if there is one.
quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }
install_program() {
    name=$1 program=$2
    shift 2
    if [ $# -eq 0 ]; then
        ln -s "$program" "bin/$name"
        return
    fi
    {
        echo '#!/bin/sh'
        printf 'exec'
        for word in "$@" "$program"; do printf ' %s' "$(quote "$word")"; done
        echo ' "$@"'
    } >"bin/$name"
    chmod +x "bin/$name"
}
install_program dispvop "$dispvop" "$@"
install_program mkvop "$mkvop" "$@"
mkvop=$dir/bin/mkvop
PATH=$dir/bin:$PATH

# The text of a man page example, as the reader types or sees it.
unescape() { sed -e "s/\\\\(aq/'/g" -e 's/\\-/-/g'; }

status=0

# The sample report in OUTPUT.
"$mkvop" --data 5000 --bcnt 1000 --restored 1,2,4,5 --name SRC.TAR \
    --time '2026-12-01 09:30:00' --dtime 32400 src.tar
sed -n '/^For example:$/,/^\.EE$/p' "$page" | sed -e '1,3d' -e '$d' | unescape >want
dispvop src.tar >got
cmp -s want got || { echo "sample report differs:"; diff want got; status=1; }

# The awk example, on files that are and are not known to be complete,
# with names that a careless pattern would cut wrongly.
m() { "$mkvop" --data 5000 --bcnt 1000 "$@"; }
m --restored 1,2,4,5 restore/missing.part
m --restored 1-6 restore/done.part
m --restored 1-6 'restore/x  (a b <c>)over 250 !!!'
m --restored 2 'restore/-h: A.B  (x y <z'
m --no-dtime --restored 1 restore/nodtime.part
m --dtime -5400 restore/negative.part
m --bcnt 1 restore/many.part
m --bcnt 0 restore/zero.part
m --bcnt -1 --restored 1-6 restore/nocount.part
echo junk >restore/junk
echo junk >'restore/junk!!!'
m --restored 3 restore/subdir/deep.part
cat >want <<'LIST'
restore/-h: A.B  (x y <z
restore/many.part
restore/missing.part
restore/negative.part
restore/nocount.part
restore/nodtime.part
restore/zero.part
LIST
example=$(sed -n '/^dispvop restore\/\* | awk/,/\\(aq$/p' "$page" | unescape)
[ -n "$example" ] || { echo "awk example not found"; exit 1; }
sh -c "$example" >got
cmp -s want got || { echo "awk example lists:"; cat got; echo "instead of:"; cat want; status=1; }

# The find lines, in the tree above and in one without a .part file.
mkdir -p empty/restore
echo junk >empty/restore/junk
dispvop restore/*.part restore/subdir/*.part | sort >want
sed -n '/^find restore /p' "$page" | unescape >finds
[ "$(wc -l <finds)" -eq 2 ] || { echo "find lines not found"; cat finds; exit 1; }
while IFS= read -r line; do
    sh -c "$line" | sort >got
    cmp -s want got || { echo "$line reports:"; cat got; status=1; }
    got=$(cd empty && sh -c "$line" 2>&1) && [ -z "$got" ] ||
        { echo "$line with no match prints: $got"; status=1; }
done <finds
exit $status
