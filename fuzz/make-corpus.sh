#!/bin/sh
# Writes the fuzzer's seed corpus with the project's generator:
#   fuzz/make-corpus.sh path/to/mkvop fuzz/corpus
# Valid files that reach each branch of the report, and for each acceptance
# rule a file that fails only that rule. Small, so that mutations are cheap.
set -eu
mkvop=$1
dir=$2
mkdir -p "$dir"
rm -f "$dir"/*

# Sets the byte at OFFSET of FILE to the octal value VALUE.
poke() {
    printf "\\$3" | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null
}

# Valid: data area 100 bytes unless named otherwise.
"$mkvop" --data 100 --bcnt 40 --restored 1,3 --name DISK.IMG "$dir/valid-3-volumes"
"$mkvop" --data 249 --bcnt 1 --restored 1-100,200-250 --name MAX.LST "$dir/valid-250-volumes"
"$mkvop" --data 250 --bcnt 1 --name OVER.BIN "$dir/valid-251-volumes"
"$mkvop" --data 100 --bcnt 0 --name NOTES. "$dir/valid-bcnt-0"
"$mkvop" --data 100 --bcnt -1 --restored 1 "$dir/valid-bcnt-negative"
"$mkvop" --data 100 --bcnt -200 --restored 1 "$dir/valid-bcnt-negative-one-volume"
"$mkvop" --data 100 --bcnt 30 --no-dtime --time '2107-12-31 23:59:58' "$dir/valid-no-dtime"
"$mkvop" --data 100 --bcnt 30 --dtime -5400 --restored 2-4 "$dir/valid-negative-dtime"
"$mkvop" --data 100 --bcnt 30 --dtime 8388607 --name ABXCDEFG.TXT "$dir/valid-dtime-max"
# A space inside the base name ends it there: the name reads AB.TXT.
poke "$dir/valid-dtime-max" $((100 + 140)) 040
# Bytes after the id text's ending 0 are not examined.
"$mkvop" --data 100 "$dir/valid-text-tail"
poke "$dir/valid-text-tail" $((100 + 67)) 377

# Rule 1: no data area.
"$mkvop" --data 0 "$dir/rule1-block-only"
head -c 100 "$dir/valid-3-volumes" >"$dir/rule1-short"
# Rule 2: the header template, in its layout part and in its reserved zeros.
"$mkvop" --data 100 "$dir/rule2-layout"
poke "$dir/rule2-layout" $((100 + 1)) 002
"$mkvop" --data 100 "$dir/rule2-reserved"
poke "$dir/rule2-reserved" $((100 + 31)) 001
# Rule 3: id_block_offset one off.
"$mkvop" --data 100 --offset 101 "$dir/rule3-offset"
# Rule 4: the id text changed, and not ended by its 0 byte.
"$mkvop" --data 100 "$dir/rule4-text"
poke "$dir/rule4-text" $((100 + 32)) 151
"$mkvop" --data 100 "$dir/rule4-unterminated"
poke "$dir/rule4-unterminated" $((100 + 66)) 040
# Rule 5: fsize one off.
"$mkvop" --data 100 --fsize 99 "$dir/rule5-fsize"
