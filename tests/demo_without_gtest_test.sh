#!/bin/sh
# `make demo` on a machine without GoogleTest, in a build folder of its own:
# the configure leaves the tests out with one line saying what to install,
# the build prints no "Entering directory" noise, and the demo runs to its
# good end.
#
#   tests/demo_without_gtest_test.sh SOURCE_DIR BUILD_DIR
set -u
source=$1
build=$2
log=$build.log
# The outer make's jobserver is no business of this one.
unset MAKEFLAGS MFLAGS MAKELEVEL
rm -rf "$build"

status=0
(cd "$source" && make demo BUILD="$build" JOBS=4 CMAKE_FLAGS=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON) >"$log" 2>&1 \
    || status=$?
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}
[ "$status" = 0 ] || fail "make demo ended with status $status"
[ "$(grep -c 'Tests left out' "$log")" = 1 ] || fail "not one line saying the tests are left out"
grep -q 'apt-get install libgtest-dev libgmock-dev' "$log" || fail "the line does not say what to install"
if grep -q 'Entering directory' "$log"; then fail "the build says Entering directory"; fi
[ ! -e "$build/command_line_test" ] || fail "a test program was built"
grep -q 'got back exactly what the first one sent' "$log" || fail "the demo did not end well"
if [ "$failed" != 0 ]; then
    echo "---- make demo said:"
    cat "$log"
else
    echo "make demo without GoogleTest: $(wc -l <"$log") lines of output, the demo ended well"
    rm -rf "$build" "$log"
fi
exit $failed
