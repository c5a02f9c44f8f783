# Sourced by the packaging checks: need_tools PACKAGES TOOL... exits 77
# (skipped) when a tool is missing, unless CI is set: there a missing tool
# is a failure.
need_tools() {
    packages=$1
    shift
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "$tool not found (Debian packages: $packages)"
            [ -n "${CI:-}" ] && exit 1
            exit 77
        fi
    done
}
