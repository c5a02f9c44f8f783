# Sourced by the checks that run the examples of the README and the man
# page. Each example is marked with its name: in the README by the line
# "<!-- example: NAME -->" right before its fenced block, in the man page by
# the line '.\" example: NAME' before its .EX.

# readme_block NAME README: the text of the README's block NAME.
readme_block() {
    awk -v mark="<!-- example: $1 -->" '
        on && /^```$/ { exit }
        on { print }
        prev == mark && /^```/ { on = 1 }
        { prev = $0 }' "$2"
}

# man_block NAME PAGE: the text of the page's block NAME, as the reader
# sees it: with the escapes \(aq and \- made plain.
man_block() {
    awk -v mark=".\\\\\" example: $1" '
        on && /^\.EE$/ { exit }
        on { print }
        marked && /^\.EX$/ { on = 1 }
        $0 == mark { marked = 1 }' "$2" |
        sed -e "s/\\\\(aq/'/g" -e 's/\\-/-/g'
}

# doc_marks README PAGE [BUILDING]: the names of the marked blocks of
# each, one a line as "readme NAME", "man NAME" or "building NAME"; a
# block of the README or the page without a mark, or a mark without a
# block, as "unmarked LINE" or "lost NAME". In BUILDING, which shows build
# commands besides examples, only the marked blocks are examples.
doc_marks() {
    awk '
        /^<!-- example: [a-z0-9-]* -->$/ { if (name != "") print "lost " name; name = $3; next }
        /^```sh$/ { print (name == "" ? "unmarked README:" FNR : "readme " name); name = ""; next }
        name != "" && !/^```/ { print "lost " name; name = "" }
        END { if (name != "") print "lost " name }' "$1"
    awk '
        /^\.\\" example: / { if (name != "") print "lost " name; name = $3; next }
        /^\.EX$/ { print (name == "" ? "unmarked " FILENAME ":" FNR : "man " name); name = "" }
        END { if (name != "") print "lost " name }' "$2"
    [ $# -lt 3 ] || awk '
        /^<!-- example: [a-z0-9-]* -->$/ { if (name != "") print "lost " name; name = $3; next }
        /^```sh$/ && name != "" { print "building " name; name = ""; next }
        name != "" { print "lost " name; name = "" }
        END { if (name != "") print "lost " name }' "$3"
}
