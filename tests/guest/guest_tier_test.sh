#!/usr/bin/env bash
# The tier on real serial drivers: talvek in a QEMU guest on Linux's 8250
# driver (an emulated 16550A, ttyS1) and its ftdi_sio driver (an emulated
# FTDI USB adapter, ttyUSB0), the device simulator on the host behind each
# port's pty. One boot for every case; each case asserts the bytes, the
# exit status, the program's words and the port's counters exactly.
#
#   tests/guest/guest_tier_test.sh SOURCE_DIR BUILD_DIR
#
# Exits 0 when every case passed, 1 when one failed, and 77 (a skip for
# ctest) with one line saying why where this machine cannot run a guest.
set -u
source_dir=$1
build=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/guest_lib.sh"
. "$here/guest_cases.sh"

started=$SECONDS
for program in talvek talvek_device guest_probe; do
    [ -x "$build/$program" ] || { echo "guest tier: FAILED: $build/$program is not built"; exit 1; }
done
if ! guest_prepare "$build" "$build/talvek"; then
    [ -n "$guest_unavailable" ] && { echo "guest tier: skipped: $guest_problem"; exit 77; }
    echo "guest tier: FAILED: $guest_problem"
    exit 1
fi
trap 'guest_stop; cases_clean_up' EXIT
trap 'exit 143' TERM INT
if ! guest_boot; then
    echo "guest tier: FAILED: $guest_problem"
    exit 1
fi
echo "guest tier: QEMU $guest_accel, kernel $guest_kernel_release, booted in $((SECONDS - started)) s"
# How late the guest's timed wake-ups come (a restore's batch at 19200 bps
# is a sleep of about 2.6 ms): a figure, not a check.
if guest_run wakeups "guest_probe wakeups 1000 2600"; then
    echo "guest tier: $(printf '%s' "$guest_out" | grep '^wakeups=')"
fi

# A backup and a restore of it on each port at each speed: the device
# stores faster than the line brings, so only its pauses after each file
# hold the PC.
for speed in 19200 9600; do
    for port in ttyS1 ttyUSB0; do
        case_backup "R-$port-$speed" "$port" "$speed" 4 1200,1500,1800,1500
        case_restore "S-$port-$speed" "$port" "$speed" "R-$port-$speed" fast
    done
done
# A device that stores slowly holds the PC with XOFF again and again.
for port in ttyS1 ttyUSB0; do
    case_restore "S-slow-$port" "$port" 19200 "R-$port-19200" slow
done
# A device that ignores the PC's XOFF, into a backup file read at half the
# line's rate: what the tty hands over waits in the host, nothing is lost.
case_backup_into_slow_fifo "R-fifo-ttyS1" ttyS1 19200
# The adapter pulled out of its USB port in the middle of a backup, and of
# a restore.
case_backup_unplugged "R-unplugged" 3000
case_restore_unplugged "S-unplugged" 2000 "R-ttyUSB0-19200"

echo "guest tier: $cases_run cases, $cases_failed failed, $((SECONDS - started)) s in all ($guest_accel)"
[ "$cases_failed" = 0 ]
