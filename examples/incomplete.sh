#!/bin/sh
# Lists the named files that are not known to be complete, one a line, as
# the name, a colon, a space and the reason:
#
#   sh incomplete.sh restore/*
#
#   missing volumes 3, 6                      volumes still to be restored
#   no volume listed: over 250 volumes
#   no volume listed: volume count unknown    the volume size is 0
#   no volume listed: volume count 0 or less  a negative volume size
#   not an intermediate vop file              also a pipe or FIFO: no length
#   not read: open error                      or seek error, file read error
#   not judged: ...                           see below
#
# A name that holds a line end is listed as "not judged", each line end
# shown as "?" (on a terminal as "\012", as dispvop shows it), since such a
# name cannot be told apart on a line of its own. On a terminal every name
# is shown with dispvop's escapes.
# All the files are examined in one run of dispvop, whose exit status this
# script keeps: 0, or 2 when a file could not be read or the output could
# not be written. complete.sh lists the complete ones.
if [ $# -eq 0 ]; then
    echo "usage: incomplete.sh FILE..." >&2
    exit 1
fi

command -v dispvop >/dev/null 2>&1 || {
    echo "incomplete.sh: dispvop is not in PATH" >&2
    exit 127
}

# On a terminal, a name is shown as dispvop shows it there, so that no name
# can move the cursor, erase a line or pass for another: the helper
# installed with dispvop, libexec/dispvop/show-names beside its bin/ (or
# beside dispvop in the build directory), writes each name so, one a line.
# Into a pipe or a file the names go out as their bytes.
out_tty=0 err_tty=0
[ -t 1 ] && out_tty=1
shown=
if [ $out_tty$err_tty != 00 ]; then
    tool=$(command -v dispvop)
    case $tool in */*) bin=${tool%/*} ;; *) bin=. ;; esac
    helper=
    for h in "$bin/../libexec/dispvop/show-names" "$bin/libexec/dispvop/show-names"; do
        [ -x "$h" ] && { helper=$h; break; }
    done
    if [ -z "$helper" ]; then
        echo "incomplete.sh: cannot show names on a terminal: no $bin/../libexec/dispvop/show-names" >&2
        exit 2
    fi
    # The dot keeps the line ends of trailing empty names.
    shown=$("$helper" "$@" && echo .) || exit 2
    shown=${shown%.}
fi

# awk first reads the names, each as its count of lines and its lines, so
# that it knows where each file's report begins, whatever the name holds;
# on a terminal each name as shown there; then dispvop's reports, in the
# order of the names.
nl='
'
names() {
    for f; do
        case $f in
        *"$nl"*) printf '%s\n' "$(printf '%s\n' "$f" | wc -l)" ;;
        *) echo 1 ;;
        esac
        printf '%s\n' "$f"
    done
}

exec 3>&1
status=$({ { names "$@"; printf '%s' "$shown"; dispvop "$@"; echo $? >&4; } |
    LC_ALL=C awk -v n=$# -v out_tty=$out_tty -v err_tty=$err_tty '
    # The verdict on file cur, its report read to the end: why it is not
    # complete, or "" when it is.
    function verdict(why) {
        done = cur
        expect = "entry"
        if (parts[cur] > 1)
            show(cur, "not judged: the name holds a line end, shown as " (out_tty ? "\\012" : "?"))
        else if (why != "") show(cur, why)
    }
    function show(j, why,   shown) {
        shown = name[j]
        if (out_tty) shown = esc[j]
        else gsub(/\n/, "?", shown)
        print shown ": " why
    }
    # The outcome that follows a name and its colon.
    function outcome(s) {
        if (s == "not an intermediate vop file.") verdict("not an intermediate vop file")
        else if (s ~ /^(open|seek|file read) error[.]$/) verdict("not read: " substr(s, 1, length(s) - 1))
        else if (s !~ /^[^ ]*  [(][^ ]* [^ ]* <difference of time (= [^ >]*|is not available)>[)]/) lost()
        else if (s ~ /[)]over 250 !!!$/) verdict("no volume listed: over 250 volumes")
        else if (s ~ /[)]volume count unknown !!!$/) verdict("no volume listed: volume count unknown")
        else if (s ~ /[)]$/) expect = "restored"
        else lost()
    }
    # Output that fits no report: this file and every later one are not judged.
    function lost() { broken = 1; expect = "" }
    BEGIN { stage = n > 0 ? "count" : "report"; expect = "entry" }
    stage == "count" { parts[++k] = $0 + 0; got = 0; stage = "name"; next }
    stage == "name" {
        line[k, ++got] = $0
        name[k] = got == 1 ? $0 : name[k] "\n" $0
        if (got == parts[k]) stage = k < n ? "count" : out_tty || err_tty ? "shown" : "report"
        next
    }
    stage == "shown" { esc[++e] = $0; if (e == n) stage = "report"; next }
    broken { next }
    expect == "restored" {
        if (!sub(/^     restored volume[(]s[)] => /, "")) { lost(); next }
        restored = $0; expect = "missing"; next
    }
    expect == "missing" {
        if (!sub(/^ non restored volume[(]s[)] => /, "")) { lost(); next }
        if ($0 != "") verdict("missing volumes " $0)
        else if (restored == "") verdict("no volume listed: volume count 0 or less")
        else verdict("")
        next
    }
    expect == "name" {
        # The next line of a name that holds line ends.
        if (got < parts[cur]) {
            if ($0 != line[cur, got]) lost()
            got++
        } else if (substr($0, 1, length(line[cur, got]) + 2) == line[cur, got] ": ")
            outcome(substr($0, length(line[cur, got]) + 3))
        else lost()
        next
    }
    # The start of the next file, or the line that a failed close adds.
    cur < n && parts[cur + 1] > 1 && $0 == line[cur + 1, 1] { cur++; got = 2; expect = "name"; next }
    cur < n && parts[cur + 1] == 1 && substr($0, 1, length(name[cur + 1]) + 2) == name[cur + 1] ": " {
        cur++; outcome(substr($0, length(name[cur]) + 3)); next
    }
    cur > 0 && $0 == " file close error !" { next }
    { lost() }
    END {
        # The files whose report is missing or unfinished: the run ended
        # early, or its output was not understood.
        for (j = done + 1; j <= n; j++)
            show(j, broken ? "not judged: output not understood" : "not judged: no report")
    }' >&3; } 4>&1)
exit "${status:-2}"
