# The cases of the guest tier and of its benchmark (a file to source, for
# bash, after guest_lib.sh, with `build` set): each runs talvek in the
# guest against the device simulator on the host, checks what it must and
# counts a failure with a line that says what differed. Figures of a case
# (line fill, XOFF overshoot) are kept in `figures` by the case's name.

cases_run=0
cases_failed=0
case_failed=
declare -A figures=()
declare -A guest_port_pty=()
device_pid=

cases_clean_up() {
    [ -n "$device_pid" ] && kill "$device_pid" 2>/dev/null
    device_pid=
}

case_begin() {
    case_name=$1
    case_failed=
    case_dir=$guest_work/cases/$1
    mkdir -p "$case_dir"
    cases_run=$((cases_run + 1))
    guest_port_pty=([ttyS1]=$guest_uart_pty [ttyUSB0]=$guest_usb_pty)
}

problem() {
    echo "  $case_name: $*"
    case_failed=1
}

expect() {
    [ "$2" = "$3" ] || problem "$1: $2, not $3"
}

case_end() {
    if [ -n "$case_failed" ]; then
        cases_failed=$((cases_failed + 1))
        echo "FAILED $case_name; the guest said:"
        printf '%s' "$case_guest_out" | sed 's/^/    /' | head -n 40
        [ -f "$case_dir/device.out" ] && sed 's/^/    device: /' "$case_dir/device.out" "$case_dir/device.err" | head -n 20
    else
        echo "ok $case_name${case_note:+ ($case_note)}"
    fi
    case_note=
}

# The device simulator on the port's pty, started in the background; it is
# ready once it has printed the line's path. What lay in the pty from
# before is no part of the case.
device_start() {
    local mode=$1 port=$2
    shift 2
    rm -f "$case_dir/report"
    guest_unread "${guest_port_pty[$port]}" > /dev/null
    "$build/talvek_device" "$mode" --tty "${guest_port_pty[$port]}" --report "$case_dir/report" --timeout 240 "$@" \
        > "$case_dir/device.out" 2> "$case_dir/device.err" &
    device_pid=$!
    local waited=0
    # The first line comes as soon as the line is open.
    while [ ! -s "$case_dir/device.out" ] && kill -0 "$device_pid" 2>/dev/null && [ $waited -lt 2400 ]; do
        sleep 0.05
        waited=$((waited + 1))
    done
}

device_wait() {
    wait "$device_pid"
    device_status=$?
    device_pid=
}

report() {
    sed -n "s/^$1=//p" "$case_dir/report" 2>/dev/null | tail -n 1
}

# The port's counters in the guest, as "tx=N rx=N frame=N ...": TIOCGICOUNT,
# and for the 16550A its line in /proc/tty/driver/serial beside them.
counts_command() {
    local command="guest_probe counts /dev/$1"
    [ "$1" = ttyS1 ] && command+="; grep '^1:' /proc/tty/driver/serial"
    printf '%s' "$command"
}

counter() {
    printf '%s\n' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p" | head -n 1
}

# Compares two snapshots of a port's counters: the characters sent and
# received in between are exactly `tx` and `rx`, and no line error,
# overrun or break was counted. /proc's line agrees with TIOCGICOUNT and
# names no error.
expect_counts() {
    local port=$1 before=$2 after=$3 tx=$4 rx=$5 name
    expect "characters the port sent" "$(($(counter "$after" tx) - $(counter "$before" tx)))" "$tx"
    expect "characters the port received" "$(($(counter "$after" rx) - $(counter "$before" rx)))" "$rx"
    for name in frame parity overrun brk buf_overrun; do
        expect "$name count" "$(($(counter "$after" $name) - $(counter "$before" $name)))" 0
    done
    if [ "$port" = ttyS1 ]; then
        local proc
        proc=$(printf '%s\n' "$after" | grep '^1:')
        expect "/proc tx" "$(printf '%s' "$proc" | sed -n 's/.* tx:\([0-9]*\).*/\1/p')" "$(counter "$after" tx)"
        expect "/proc rx" "$(printf '%s' "$proc" | sed -n 's/.* rx:\([0-9]*\).*/\1/p')" "$(counter "$after" rx)"
        case $proc in *" fe:"* | *" pe:"* | *" brk:"* | *" oe:"* | *" bo:"*) problem "/proc names an error: $proc" ;; esac
    fi
}

# A backup's PC may still send XON and XOFF after the device has ended
# (its queue drains later): how many came to the pty since, failing when
# anything else came.
late_flow() {
    local byte count=0
    for byte in $(guest_unread "${guest_port_pty[$1]}"); do
        [ "$byte" = 17 ] || [ "$byte" = 19 ] || { echo "byte $byte"; return 1; }
        count=$((count + 1))
    done
    echo "$count"
}

snapshot() {
    guest_run "$case_name-counts$1" "$(counts_command "$2")" || { problem "$guest_problem"; return 1; }
    printf '%s' "$guest_out" | grep -E '^(tx=|1:)'
}

# The guest's part of a talvek run in the background: `@@OPEN` once talvek
# shows its heading (the port is open, what lay in it thrown away; or
# `talvek_at_open`, which says it), then its status and output, and the md5
# of `file` (none: empty).
talvek_in_guest() {
    local file=$1 input=$2
    shift 2
    printf '%s' "$input ${guest_talvek:-talvek} $* > /tmp/$case_name.out 2>&1 & p=\$!; "
    printf '%s' "while kill -0 \$p 2>/dev/null && ! grep -q AURUS /tmp/$case_name.out; do usleep 10000; done; "
    printf '%s' "${talvek_at_open:-echo @@OPEN;} wait \$p; echo status=\$?; cat /tmp/$case_name.out; echo"
    [ -n "$file" ] && printf '%s' "; md5sum $file"
}

guest_value() {
    printf '%s' "$case_guest_out" | sed -n "s/^$1=//p" | head -n 1
}

guest_md5() {
    printf '%s' "$case_guest_out" | awk -v f="$1" '$2 == f { print $1 }' | tail -n 1
}

# The totals line of a run: "<bytes>ﾊﾞｲﾄ／<files>ﾌｧｲﾙ <word>".
expect_totals() {
    local bytes=$1 files=$2 word=$3
    printf '%s' "$case_guest_out" | grep -q "${bytes}ﾊﾞｲﾄ／${files}ﾌｧｲﾙ ${word}" \
        || problem "no \"${bytes}ﾊﾞｲﾄ／${files}ﾌｧｲﾙ ${word}\" in talvek's output"
}

# Line use from the device's report: how much longer the characters took
# than the line's floor, first to last character of each file.
line_fill() {
    local span characters bps
    span=$(report line_span_us)
    characters=$(report line_characters)
    bps=$(report bits_per_second)
    [ -n "$span" ] && [ "${characters:-0}" -gt 0 ] || return 0
    awk -v s="$span" -v c="$characters" -v b="$bps" 'BEGIN { printf "%.4f", s / (c * 10 * 1e6 / b) }'
}

# talvek R from the device's all-data send: the backup is the stream, the
# totals count all of it, the port saw the stream and the PC's XON/XOFF.
case_backup() {
    local name=$1 port=$2 speed=$3 files=$4 sizes=$5
    case_begin "$name"
    local before after
    before=$(snapshot 1 "$port") || { case_end; return; }
    guest_send "$name" "$(talvek_in_guest "/tmp/$name.YDR" "" R "/tmp/$name.YDR" "/P/dev/$port" "/S$speed" /W1)"
    guest_until "$name" '^@@OPEN' || { problem "$guest_problem"; case_end; return; }
    device_start send "$port" --speed "$speed" --files "$sizes" --seed "$cases_run" --stream-out "$case_dir/sent"
    guest_finish "$name" || problem "$guest_problem"
    case_guest_out=$guest_out
    device_wait
    after=$(snapshot 2 "$port")
    local size late
    size=$(stat -c %s "$case_dir/sent")
    late=$(late_flow "$port") || problem "the PC sent data after the device had gone: $late"
    cp "$case_dir/sent" "$guest_work/$name.sent"
    expect "talvek's status" "$(guest_value status)" 0
    expect "the device's status" "$device_status" 0
    expect "the backup's md5" "$(guest_md5 "/tmp/$name.YDR")" "$(md5sum < "$case_dir/sent" | cut -d' ' -f1)"
    expect_totals "$size" "$files" 完了
    expect "bytes the device sent" "$(report bytes_sent)" "$size"
    expect_counts "$port" "$before" "$after" "$(($(report xoff_received) + $(report xon_received) + late))" "$size"
    figures[$name.fill]=$(line_fill)
    case_note="line fill ${figures[$name.fill]:-?}"
    case_end
}

# talvek S of an earlier case's backup to the all-data receive: stored
# whole, every character counted by the port. `fast`: the device stores
# twice as fast as the line brings, with room for a second's worth; the
# line fill is the case's figure. `slow`: it stores from a buffer of 128
# (XOFF at 96) 600 bytes a second, a third of what the line brings at
# 19200 bps, so it holds the PC again and again.
case_restore() {
    local name=$1 port=$2 speed=$3 source=$4 storing=$5
    case_begin "$name"
    [ -f "$guest_work/$source.sent" ] || { problem "no backup from $source"; case_end; return; }
    local store_options=(--storage-rate "$((speed / 5))" --buffer 4096 --xoff-level 3072 --xon-level 1024)
    [ "$storing" = slow ] && store_options=(--storage-rate 600)
    local before after size files
    size=$(stat -c %s "$guest_work/$source.sent")
    files=$(tr -cd '\032' < "$guest_work/$source.sent" | wc -c)
    before=$(snapshot 1 "$port") || { case_end; return; }
    device_start receive "$port" --speed "$speed" --idle 3 "${store_options[@]}" --store "$case_dir/stored"
    guest_run "$name" "${guest_talvek:-talvek} S /tmp/$source.YDR /P/dev/$port /S$speed /W1 > /tmp/$name.out 2>&1; echo status=\$?; cat /tmp/$name.out" \
        || problem "$guest_problem"
    case_guest_out=$guest_out
    device_wait
    after=$(snapshot 2 "$port")
    expect "talvek's status" "$(guest_value status)" 0
    expect "the device's status" "$device_status" 0
    cmp -s "$case_dir/stored" "$guest_work/$source.sent" || problem "what the device stored is not the backup"
    expect "files stored" "$(report files_stored)" "$files"
    expect "bytes lost or overrun" "$(($(report lost_bytes) + $(report overrun_bytes)))" 0
    expect_totals "$size" "$files" 完了
    expect_counts "$port" "$before" "$after" "$(report bytes_received)" "$(($(report xoff_sent) + $(report xon_sent)))"
    if [ "$storing" = slow ]; then
        [ "$(report xoff_sent)" -gt 0 ] || problem "the slow device never sent XOFF"
        figures[$name.after_xoff]=$(report most_after_xoff)
        case_note="XOFF $(report xoff_sent) times, at most ${figures[$name.after_xoff]:-?} characters after one"
    else
        figures[$name.fill]=$(line_fill)
        case_note="line fill ${figures[$name.fill]:-?}"
    fi
    case_end
}

# talvek R from a device that ignores XOFF into a FIFO of 4 KiB read at
# half the line's rate: the PC's XOFF goes unheeded, the tty and the host
# hold what comes, and the backup is whole.
case_backup_into_slow_fifo() {
    local name=$1 port=$2 speed=$3
    case_begin "$name"
    local before after size
    before=$(snapshot 1 "$port") || { case_end; return; }
    local rate_ms=$((64 * 1000 * 10 * 2 / speed))
    guest_send "$name" "mkfifo /tmp/$name.fifo; guest_probe slow-read /tmp/$name.fifo /tmp/$name.got 64 $rate_ms & r=\$!; $(talvek_in_guest "" "echo Y |" R "/tmp/$name.fifo" "/P/dev/$port" "/S$speed" /W1 /T256); wait \$r; md5sum /tmp/$name.got"
    guest_until "$name" '^@@OPEN' || { problem "$guest_problem"; case_end; return; }
    device_start send "$port" --speed "$speed" --files 1200,1500,1800,1500 --seed 7 --ignore-xoff --stream-out "$case_dir/sent"
    guest_finish "$name" || problem "$guest_problem"
    case_guest_out=$guest_out
    device_wait
    after=$(snapshot 2 "$port")
    local late
    late=$(late_flow "$port") || problem "the PC sent data after the device had gone: $late"
    size=$(stat -c %s "$case_dir/sent")
    expect "talvek's status" "$(guest_value status)" 0
    expect "the device's status" "$device_status" 0
    expect "the backup's md5" "$(guest_md5 "/tmp/$name.got")" "$(md5sum < "$case_dir/sent" | cut -d' ' -f1)"
    expect_totals "$size" 4 完了
    [ "$(report xoff_received)" -gt 0 ] || problem "the PC never held the device"
    expect_counts "$port" "$before" "$after" "$(($(report xoff_received) + $(report xon_received) + late))" "$size"
    case_end
}

# A guest command that sets `from` to the adapter's counter now.
counter_in_guest() {
    printf '%s' "from=\$(guest_probe counts /dev/ttyUSB0 | tr ' ' '\\n' | sed -n 's/^$1=//p');"
}

# The adapter is pulled out (QEMU's device_del) once the guest has taken
# `at` bytes of a backup from it: talvek fails with the line's break and
# keeps what came. The adapter is plugged in again afterwards.
case_backup_unplugged() {
    local name=$1 at=$2
    case_begin "$name"
    # The count the bytes are counted from is taken before the device starts.
    local talvek_at_open="$(counter_in_guest rx) echo @@OPEN; guest_probe wait /dev/ttyUSB0 rx $at \$from; echo @@ARRIVED;"
    guest_send "$name" "$(talvek_in_guest "/tmp/$name.YDR" "" R "/tmp/$name.YDR" /P/dev/ttyUSB0 /S19200 /W2)"
    guest_until "$name" '^@@OPEN' || { problem "$guest_problem"; case_end; return; }
    device_start send ttyUSB0 --files 2500,2500 --seed 11 --hang-up-at "$at" --stream-out "$case_dir/sent"
    guest_until "$name" '^@@ARRIVED' || { problem "$guest_problem"; case_end; return; }
    guest_monitor "device_del ftdi"
    guest_finish "$name" || problem "$guest_problem"
    case_guest_out=$guest_out
    device_wait
    expect "talvek's status" "$(guest_value status)" 255
    expect "the device's status" "$device_status" 0
    expect "bytes the device sent" "$(report bytes_sent)" "$at"
    expect "the backup's md5" "$(guest_md5 "/tmp/$name.YDR")" "$(head -c "$at" "$case_dir/sent" | md5sum | cut -d' ' -f1)"
    printf '%s' "$case_guest_out" | grep -q '異常終了' || problem "no 異常終了"
    printf '%s' "$case_guest_out" | grep -q 'talvek: /dev/ttyUSB0: the serial device hung up' || problem "no hang-up told"
    guest_monitor "device_add usb-serial,id=ftdi,bus=xhci.0,chardev=usbline"
    guest_run "$name-plug" "n=0; while [ ! -e /dev/ttyUSB0 ] && [ \$n -lt 300 ]; do usleep 100000; n=\$((n + 1)); done; ls /dev/ttyUSB0" \
        || problem "$guest_problem"
    printf '%s' "$guest_out" | grep -q '^/dev/ttyUSB0$' || problem "the adapter did not come back"
    case_end
}

# The adapter pulled out once the guest has sent `at` bytes of a restore:
# a failed run, its totals and 異常終了, status 255; the device stored only
# whole files of what it got, all of them the backup's own.
case_restore_unplugged() {
    local name=$1 at=$2 source=$3
    case_begin "$name"
    [ -f "$guest_work/$source.sent" ] || { problem "no backup from $source"; case_end; return; }
    device_start receive ttyUSB0 --idle 3 --storage-rate 3840 --buffer 4096 --xoff-level 3072 --xon-level 1024 --store "$case_dir/stored"
    guest_send "$name" "$(counter_in_guest tx) talvek S /tmp/$source.YDR /P/dev/ttyUSB0 /W1 > /tmp/$name.out 2>&1 & p=\$!; guest_probe wait /dev/ttyUSB0 tx $at \$from; echo @@SENT; wait \$p; echo status=\$?; cat /tmp/$name.out"
    guest_until "$name" '^@@SENT' || { problem "$guest_problem"; case_end; return; }
    guest_monitor "device_del ftdi"
    guest_finish "$name" || problem "$guest_problem"
    case_guest_out=$guest_out
    device_wait
    local received stored
    received=$(report bytes_received)
    stored=$(stat -c %s "$case_dir/stored" 2>/dev/null || echo 0)
    expect "talvek's status" "$(guest_value status)" 255
    [ "${received:-0}" -ge "$at" ] || problem "the device got ${received:-no} bytes, fewer than $at"
    [ "$stored" -le "${received:-0}" ] && cmp -s "$case_dir/stored" <(head -c "$stored" "$guest_work/$source.sent") \
        || problem "what the device stored is not the backup's start"
    printf '%s' "$case_guest_out" | grep -q 'ﾌｧｲﾙ 異常終了$' || problem "no totals ending in 異常終了"
    printf '%s' "$case_guest_out" | grep -q '中断' && problem "中断 where the run failed"
    printf '%s' "$case_guest_out" | grep -q 'talvek: /dev/ttyUSB0: the serial device hung up' || problem "no hang-up told"
    case_end
}
