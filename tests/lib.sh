# Sourced by every test script: what they share.
#
# start_work: a new work folder, made the current one and removed on exit
# (after the script's own `cleanup`, when it defines one).
#
# pass, fail WHAT, check WHAT COMMAND...: count the checks; a failure is
# printed as "FAIL: WHAT". A script may define its own check (printing more
# on failure) in terms of pass and fail.
#
# summary NAME: prints "NAME: P passed, F failed"; true when none failed and
# at least one passed, so that a script whose checks did not run fails.
#
# need_tool TOOL PACKAGE: the script needs TOOL, which Debian's PACKAGE
# installs. Without it the test is skipped (status 77, which CTest lists as
# skipped) and says what to install. install_line.sh holds the README's
# test command to installing every PACKAGE named so.

passed=0 failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); printf 'FAIL: %s\n' "$1"; }
check() {
    local what=$1
    shift
    if "$@"; then pass; else fail "$what"; fi
}
summary() {
    echo "$1: $passed passed, $failed failed"
    [ "$failed" = 0 ] && [ "$passed" -gt 0 ]
}

start_work() {
    work=$(mktemp -d)
    trap end_work EXIT
    cd "$work" || exit 1
}
end_work() {
    if declare -F cleanup >/dev/null; then cleanup; fi
    rm -rf "$work"
}

need_tool() {
    command -v "$1" >/dev/null && return
    echo "skipped: $1 not found (apt-get install $2)"
    exit 77
}
