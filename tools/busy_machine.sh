#!/bin/sh
# Runs a command with every core of the machine busy: one CPU hog per core
# (stress-ng when it is installed, a shell busy loop otherwise) from before
# the command starts until it ends. The command's exit status is the
# script's.
#
#   tools/busy_machine.sh [-n HOGS] [-r RUNS] -- command [args...]
#
# -n  hogs to start (default: one per core, `nproc`)
# -r  run the command this many times in a row under the same load, and
#     stop at the first that fails (default 1)
set -u

hogs=$(nproc)
runs=1
while [ $# -gt 0 ]; do
    case "$1" in
    -n) hogs=$2; shift 2 ;;
    -r) runs=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "usage: $0 [-n HOGS] [-r RUNS] -- command [args...]" >&2; exit 2 ;;
    *) break ;;
    esac
done
if [ $# -eq 0 ]; then
    echo "usage: $0 [-n HOGS] [-r RUNS] -- command [args...]" >&2
    exit 2
fi

pids=""
stop_hogs() {
    for pid in $pids; do
        kill "$pid" 2>/dev/null
    done
    for pid in $pids; do
        wait "$pid" 2>/dev/null
    done
    pids=""
}
trap 'stop_hogs' EXIT
trap 'stop_hogs; exit 130' INT
trap 'stop_hogs; exit 143' TERM

if command -v stress-ng >/dev/null 2>&1; then
    stress-ng --cpu "$hogs" --cpu-method all --quiet &
    pids=$!
    how="stress-ng --cpu $hogs"
else
    i=0
    while [ "$i" -lt "$hogs" ]; do
        sh -c 'while :; do :; done' &
        pids="$pids $!"
        i=$((i + 1))
    done
    how="$hogs shell busy loops"
fi
echo "busy_machine: $how on $(nproc) cores" >&2

run=1
status=0
while [ "$run" -le "$runs" ]; do
    "$@"
    status=$?
    echo "busy_machine: run $run of $runs: exit status $status" >&2
    [ "$status" -eq 0 ] || break
    run=$((run + 1))
done
exit "$status"
