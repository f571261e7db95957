#!/usr/bin/env bash
# Benchmark 7: talvek on real serial drivers, in the test guest of
# tests/guest/ (a QEMU guest with Linux's 8250 and ftdi_sio drivers, the
# device simulator on the host behind each port). In one boot:
# - line use: R and S of 16 KiB in four files on the 16550A (ttyS1) and the
#   USB adapter (ttyUSB0) at 19200 and 9600 bps, each the characters' time,
#   first to last of each file, over the line's floor; the goal for S is at
#   most 1.002 where the device does not push back;
# - the XOFF: a device that stores 600 bytes a second, the most characters
#   it got after an XOFF had reached the PC (goal: at most 8);
# - how late the guest's timed wake-ups come;
# - CPU: talvek R of the stream on ttyS1 at 19200 bps beside `head -c`
#   (a cat that stops after the stream) on the same port, from wait4 in
#   the guest (a TCG guest's CPU times are its own, not the host's).
#
#   bench/guest_line.sh BUILD [--summary FILE] [--compare OTHER_TALVEK]
#   (--compare: the S cases once more with another build's talvek, in
#   turn with this one, so both meet the same load)
set -u
build=$1
shift
summary=
compare=
while [ $# -gt 0 ]; do
    case $1 in
    --summary) summary=$2; shift 2 ;;
    --compare) compare=$2; shift 2 ;;
    *) echo "usage: $0 BUILD [--summary FILE] [--compare OTHER_TALVEK]" >&2; exit 2 ;;
    esac
done
here=$(cd "$(dirname "$0")/../tests/guest" && pwd)
. "$here/guest_lib.sh"
. "$here/guest_cases.sh"

row() {
    [ -n "$summary" ] && printf '%-46s | %-38s | %-22s | %s\n' "$1" "$2" "$3" "$4" >> "$summary"
    return 0
}

for program in talvek talvek_device guest_probe; do
    if [ ! -x "$build/$program" ]; then
        echo "guest_line: $build/$program is not built (the probe comes with BUILD_TESTING)"
        row "7 line use in a guest" "not measured: $program not built" "" "-"
        exit 0
    fi
done
if ! guest_prepare "$build" "$build/talvek" "$compare" || ! guest_boot; then
    echo "guest_line: no guest: $guest_problem"
    row "7 line use in a guest" "not measured: $guest_problem" "" "-"
    guest_stop
    exit 0
fi
trap 'guest_stop; cases_clean_up' EXIT
trap 'exit 143' TERM INT
echo "guest_line: QEMU $guest_accel, kernel $guest_kernel_release"

files=4096,4096,4096,4096
for speed in 19200 9600; do
    for port in ttyS1 ttyUSB0; do
        case_backup "R-$port-$speed" "$port" "$speed" 4 "$files"
        case_restore "S-$port-$speed" "$port" "$speed" "R-$port-$speed" fast
        if [ -n "$compare" ]; then
            guest_talvek=talvek_other case_restore "S-other-$port-$speed" "$port" "$speed" "R-$port-$speed" fast
        fi
    done
done
for port in ttyS1 ttyUSB0; do
    case_restore "S-slow-$port" "$port" 19200 "R-$port-19200" slow
    [ -n "$compare" ] && guest_talvek=talvek_other case_restore "S-other-slow-$port" "$port" 19200 "R-$port-19200" slow
done
wakeups=
guest_run wakeups "guest_probe wakeups 2000 2600" && wakeups=$(printf '%s' "$guest_out" | grep '^wakeups=')
echo "guest_line: $wakeups"

# CPU: talvek R, then head -c, each on the device's stream at 19200 bps.
cpu_of() {
    printf '%s' "$1" | sed -n 's/.*user_s=\([0-9.]*\) sys_s=\([0-9.]*\) wall_s=\([0-9.]*\).*/\1 \2 \3/p' | tail -n 1
}
case_begin cpu-talvek
guest_send cpu-talvek "guest_probe cpu talvek R /tmp/cpu.YDR /P/dev/ttyS1 /W1 > /tmp/cpu.out 2>&1 & p=\$!; while ! grep -q AURUS /tmp/cpu.out; do usleep 10000; done; echo @@OPEN; wait \$p; cat /tmp/cpu.out"
guest_until cpu-talvek '^@@OPEN' && device_start send ttyS1 --files "$files" --seed 3
guest_finish cpu-talvek
talvek_cpu=$(cpu_of "$guest_out")
device_wait
case_begin cpu-cat
size=$((4 * 4096))
guest_send cpu-cat "stty -F /dev/ttyS1 raw -echo 19200; (guest_probe cpu head -c $size /dev/ttyS1 > /tmp/cat.got) 2>&1 & p=\$!; usleep 200000; echo @@OPEN; wait \$p"
guest_until cpu-cat '^@@OPEN' && device_start send ttyS1 --files "$files" --seed 3
guest_finish cpu-cat
cat_cpu=$(cpu_of "$guest_out")
device_wait
guest_stop

fills() {
    local which=$1 list= port speed name
    for speed in 19200 9600; do
        for port in ttyS1 ttyUSB0; do
            name=16550A
            [ "$port" = ttyUSB0 ] && name=USB
            list+="$name $speed ${figures[$which-$port-$speed.fill]:-?}, "
        done
    done
    printf '%s' "${list%, }"
}
worst() {
    local which=$1 value best=0
    for value in $(for key in "${!figures[@]}"; do case $key in "$which"-tty*.fill) echo "${figures[$key]}" ;; esac; done); do
        best=$(awk -v a="$best" -v b="$value" 'BEGIN { print (b > a ? b : a) }')
    done
    printf '%s' "$best"
}
s_worst=$(worst S)
s_met=$(awk -v w="$s_worst" 'BEGIN { print (w > 0 && w <= 1.002 ? "met" : "missed") }')
after_xoff="16550A ${figures[S-slow-ttyS1.after_xoff]:-?}, USB ${figures[S-slow-ttyUSB0.after_xoff]:-?}"
xoff_met=$(awk -v a="${figures[S-slow-ttyS1.after_xoff]:-99}" -v b="${figures[S-slow-ttyUSB0.after_xoff]:-99}" \
    'BEGIN { print (a <= 8 && b <= 8 ? "met" : "missed") }')

echo "==== line use in the guest ($guest_accel)"
echo "R, characters' time / floor: $(fills R)"
echo "S, characters' time / floor: $(fills S)"
[ -n "$compare" ] && echo "S with $compare: $(fills S-other)"
echo "XOFF, most characters after one reached the PC: $after_xoff"
[ -n "$compare" ] && echo "XOFF with $compare: 16550A ${figures[S-other-slow-ttyS1.after_xoff]:-?}, USB ${figures[S-other-slow-ttyUSB0.after_xoff]:-?}"
echo "wake-ups: $wakeups"
echo "CPU (user, system, wall seconds): talvek R $talvek_cpu; head -c $cat_cpu"
echo "failed cases: $cases_failed of $cases_run"

cpu_row=$(awk -v t="$talvek_cpu" -v c="$cat_cpu" 'BEGIN {
    split(t, a, " "); split(c, b, " ");
    if (a[3] > 0 && b[3] > 0)
        printf "talvek R %.2f %% of the guest CPU, head -c %.2f %%", 100 * (a[1] + a[2]) / a[3], 100 * (b[1] + b[2]) / b[3];
    else
        printf "not measured" }')
row "7 line use in a guest ($guest_accel), R" "$(fills R)" "1.0000" "-"
row "7 line use in a guest, S (device not pushing)" "$(fills S)" "at most 1.002" "$s_met"
row "7 XOFF overshoot in a guest, 19200 bps" "$after_xoff characters" "at most 8" "$xoff_met"
row "7 guest wake-ups, 2.6 ms sleeps, late by (us)" "${wakeups#*period_us=2600 }" "" "-"
row "7 CPU in a guest, R at 19200 bps" "$cpu_row" "" "-"
[ "$cases_failed" = 0 ]
