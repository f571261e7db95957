#!/bin/sh
# The demo on a real line: a simulated device on a pty sends its backup,
# `talvek R` stores it in a fresh folder, `talvek S` restores the file to a
# second simulated device, and the demo says whether that device got back
# exactly what the first one sent. All at 19200 bps, in real time: three
# stream files of 2.5 KB in all, which the second device stores at 1600
# bytes a second, below the line's 1920, so that its XOFF and XON show too.
# `talvek_check` says in between whether the backup file is whole.
#
#   tools/demo.sh [build folder]        (make demo runs it)
#
# It needs no terminal: without one talvek's status line is not shown, and
# the folder is fresh, so talvek asks no question.
set -eu

build=${1:-build}
talvek=$build/talvek
device=$build/talvek_device
check=$build/talvek_check
for program in "$talvek" "$device" "$check"; do
    if [ ! -x "$program" ]; then
        echo "demo: $program is not built (make build)" >&2
        exit 2
    fi
done
# Absolute paths: the runs happen in the demo's folder.
talvek=$(cd "$(dirname "$talvek")" && pwd)/talvek
device=$(cd "$(dirname "$device")" && pwd)/talvek_device
check=$(cd "$(dirname "$check")" && pwd)/talvek_check

# talvek shows its Japanese text in the locale's character set.
case $(locale charmap 2>/dev/null || echo unknown) in
UTF-8) ;;
*) LC_ALL=C.UTF-8; export LC_ALL ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/talvek-demo-XXXXXX")
device_pid=
cleanup() {
    if [ -n "$device_pid" ]; then
        kill "$device_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts the device simulator in the background; sets device_pid and tty.
start_device() {
    name=$1
    shift
    "$device" "$@" --report "$work/$name.report" --timeout 120 >"$work/$name.out" 2>"$work/$name.err" &
    device_pid=$!
    tries=0
    tty=
    while [ -z "$tty" ]; do
        tty=$(head -n 1 "$work/$name.out" 2>/dev/null || true)
        if [ -z "$tty" ]; then
            tries=$((tries + 1))
            if [ $tries -gt 100 ] || ! kill -0 "$device_pid" 2>/dev/null; then
                echo "demo: the device simulator did not start" >&2
                cat "$work/$name.err" >&2
                exit 1
            fi
            sleep 0.1
        fi
    done
}

# Waits for the device and shows its summary.
finish_device() {
    name=$1
    status=0
    wait "$device_pid" || status=$?
    device_pid=
    sed -n '2,$s/^/  | /p' "$work/$name.out"
    return $status
}

run_talvek() {
    echo "  \$ talvek $*"
    status=0
    "$talvek" "$@" </dev/null || status=$?
    echo
    echo "  (exit status $status)"
    return $status
}

echo "---- backup: the device sends all its data, talvek R stores it ----"
start_device sender send --files 1500,300,700 --seed 1995 --stream-out "$work/sent.bin"
echo "  the device is on $tty"
mkdir "$work/backup"
cd "$work/backup"
run_talvek R /W1 "/P$tty" || { echo "demo: talvek R failed" >&2; exit 1; }
echo "  the device says:"
finish_device sender || { echo "demo: the sending device saw a problem" >&2; exit 1; }
backup=$(ls "$work/backup")
echo "  stored: $backup, $(wc -c <"$backup") bytes"
echo "  \$ talvek_check $backup"
status=0
"$check" "$backup" >"$work/check.out" || status=$?
sed 's/^/  | /' "$work/check.out"
[ $status = 0 ] || { echo "demo: talvek_check says the backup is not whole (status $status)" >&2; exit 1; }
echo

echo "---- restore: talvek S sends the file to a second device ----"
start_device receiver receive --storage-rate 1600 --store "$work/restored.bin"
echo "  the device is on $tty"
run_talvek S "$backup" /W1 "/P$tty" || { echo "demo: talvek S failed" >&2; exit 1; }
echo "  the device says:"
finish_device receiver || echo "  (the receiving device saw a problem)"
echo

if cmp -s "$work/sent.bin" "$work/restored.bin"; then
    echo "The second device got back exactly what the first one sent: $(wc -c <"$work/sent.bin") bytes."
else
    echo "The second device did NOT get back what the first one sent:"
    cmp "$work/sent.bin" "$work/restored.bin" || true
    exit 1
fi
