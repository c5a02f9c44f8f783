# Sourced by the packaging checks.

# skip REASON: ends the check as skipped (77), its reason added to the log
# that ctest prints after the run (tests/skipped.sh).
skip() {
    echo "skipped: $*"
    [ -z "${DISPVOP_SKIP_LOG:-}" ] || echo "${DISPVOP_TEST:-$0}: $*" >>"$DISPVOP_SKIP_LOG"
    exit 77
}

# need_tools PACKAGES TOOL...: skipped when a tool is missing, unless CI is
# set: there a missing tool is a failure.
need_tools() {
    packages=$1
    shift
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            [ -n "${CI:-}" ] && { echo "$tool not found (Debian packages: $packages)"; exit 1; }
            skip "$tool not found (Debian packages: $packages)"
        fi
    done
}
