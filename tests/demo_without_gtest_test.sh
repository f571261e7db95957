#!/bin/sh
# `make demo` on a machine without GoogleTest, in a build folder of its own:
# the configure leaves the tests out with one line saying what to install,
# the build prints no "Entering directory" noise, and the demo runs to its
# good end. The folder is kept after a pass, so that the next run builds
# only what changed since (make's own dependencies, as in any build folder);
# after a failure it stays with its log for a look, and the next run starts
# afresh, as it does when the folder belongs to another source tree.
#
#   tests/demo_without_gtest_test.sh SOURCE_DIR BUILD_DIR
set -u
source=$1
build=$2
log=$build.log
# The outer make's jobserver is no business of this one.
unset MAKEFLAGS MFLAGS MAKELEVEL
if [ -e "$log" ] || ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$source" "$build/CMakeCache.txt" 2>/dev/null; then
    rm -rf "$build"
fi
rm -f "$log"

status=0
# In a session of its own: the demo's talvek has no terminal to draw on,
# never the developer's.
(cd "$source" && setsid -w make demo BUILD="$build" JOBS=4 CMAKE_FLAGS=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON) >"$log" 2>&1 \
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
    rm -f "$log"
fi
exit $failed
