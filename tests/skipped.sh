#!/bin/sh
# Run by ctest after every run of this build's tests (CTEST_CUSTOM_POST_TEST):
# prints the tests that were skipped, each with its reason, from the log
# that the skipped tests append to (tests/skip_record.cpp, and skip() in
# tests/packaging/need-tools.sh). ctest clears the log before each run.
# Never fails.
#   skipped.sh LOG
if [ -s "$1" ]; then
    echo "Skipped tests, and why:"
    LC_ALL=C sort "$1" | sed 's/^/  /'
fi
exit 0
