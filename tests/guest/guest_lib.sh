# The test guest, for the tier on real serial drivers and its benchmark (a
# file to source, for bash): a QEMU guest with a Debian kernel whose 8250
# driver has an emulated 16550A (the guest's ttyS1) and whose ftdi_sio
# driver has an emulated FTDI USB adapter (ttyUSB0), each behind a pty of
# the host where the device simulator plays the device. The guest's
# console (ttyS0) carries the host's commands (guest_init.sh).
#
#   guest_prepare BUILD TALVEK [OTHER]
#                                   kernel and modules (fetched once into
#                                   BUILD/guest-cache), then the initramfs
#                                   with TALVEK, its libraries and the probe
#                                   (and OTHER as talvek_other, to compare)
#   guest_boot                      boots it once, KVM where a short probe
#                                   boots, else TCG; sets guest_accel
#   guest_send ID COMMAND           a command for the guest's shell
#   guest_until ID PATTERN          reads its output up to a line that
#                                   matches; the lines are in guest_out
#   guest_finish ID                 reads the rest; guest_status is its status
#   guest_monitor COMMAND           a line for QEMU's monitor
#   guest_stop                      powers the guest off
#
# Each of them returns 1 with guest_problem set when it cannot (the
# machine lacks what it needs: guest_unavailable is set then as well).
# Waits are for states the guest reports; their limits are a safety net.

guest_limit=${GUEST_LIMIT:-180}
guest_problem=
guest_unavailable=
guest_accel=
guest_pid=
guest_work=

guest_lacks() {
    guest_problem=$1
    guest_unavailable=1
    return 1
}

# The modules of the USB serial driver, in the order they load: each after
# what it depends on (the "depends=" of its .modinfo).
guest_module_order() {
    local tree=$1 module
    local -A done=()
    visit() {
        local name=$1 file deps dep
        [ -n "${done[$name]:-}" ] && return 0
        file=$(find "$tree" -name "$name.ko" -o -name "${name//_/-}.ko" | head -n 1)
        [ -n "$file" ] || { guest_lacks "module $name is not in the kernel package"; return 1; }
        deps=$(tr '\0' '\n' < "$file" | sed -n 's/^depends=//p' | tr ',' ' ')
        for dep in $deps; do visit "$dep" || return 1; done
        done[$name]=1
        echo "$file"
    }
    for module in xhci_pci ftdi_sio; do visit "$module" || return 1; done
}

guest_fetch_kernel() {
    local cache=$1 package deb
    [ -f "$cache/vmlinuz" ] && [ -f "$cache/modules.list" ] && return 0
    command -v apt-get >/dev/null 2>&1 && command -v dpkg-deb >/dev/null 2>&1 \
        || { guest_lacks "no apt-get and dpkg-deb to fetch a Debian kernel"; return 1; }
    package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
    [ -n "$package" ] || { guest_lacks "apt knows no linux-image-amd64 (apt-get update?)"; return 1; }
    rm -rf "$cache" && mkdir -p "$cache/download"
    (cd "$cache/download" && apt-get download "$package" >/dev/null 2>&1) \
        || { guest_lacks "apt-get download $package failed"; return 1; }
    deb=$(ls "$cache"/download/*.deb) && dpkg-deb -x "$deb" "$cache/unpacked" \
        || { guest_lacks "dpkg-deb -x of $package failed"; return 1; }
    # Only the kernel and the USB serial driver's modules are kept.
    cp "$cache"/unpacked/boot/vmlinuz-* "$cache/vmlinuz" || { guest_lacks "$package has no vmlinuz"; return 1; }
    mkdir -p "$cache/modules"
    guest_module_order "$cache/unpacked/lib/modules" > "$cache/order" || return 1
    local file name
    while read -r file; do
        name=$(basename "$file" .ko)
        cp "$file" "$cache/modules/$name.ko"
        echo "$name"
    done < "$cache/order" > "$cache/modules.list"
    rm -rf "$cache/download" "$cache/unpacked" "$cache/order"
}

# A program and the libraries it is linked with (ldd), under `root`, as
# /bin/NAME (default: its own name).
guest_copy_program() {
    local program=$1 root=$2 name=${3:-$(basename "$1")} library
    cp "$program" "$root/bin/$name"
    for library in $(ldd "$program" 2>/dev/null | awk '{ for (i = 1; i <= NF; ++i) if ($i ~ /^\//) print $i }'); do
        mkdir -p "$root$(dirname "$library")"
        cp -L "$library" "$root$library"
    done
}

guest_prepare() {
    local build=$1 talvek=$2 cache=$1/guest-cache
    local here
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    command -v qemu-system-x86_64 >/dev/null 2>&1 || { guest_lacks "no qemu-system-x86_64 (Debian: qemu-system-x86)"; return 1; }
    local busybox
    busybox=$(command -v busybox || true)
    [ -n "$busybox" ] && ! ldd "$busybox" >/dev/null 2>&1 \
        || { guest_lacks "no static busybox (Debian: busybox-static)"; return 1; }
    guest_fetch_kernel "$cache" || return 1

    guest_work=$(mktemp -d "${TMPDIR:-/tmp}/talvek-guest.XXXXXX")
    local root=$guest_work/root
    mkdir -p "$root"/bin "$root"/lib/modules "$root"/proc "$root"/sys "$root"/dev "$root"/tmp
    cp "$busybox" "$root/bin/busybox"
    cp "$here/guest_init.sh" "$root/init"
    chmod 755 "$root/init"
    guest_copy_program "$talvek" "$root" talvek
    [ -n "${3:-}" ] && guest_copy_program "$3" "$root" talvek_other
    cp "$build/guest_probe" "$root/bin/"
    # The Shift-JIS texts reach the terminal's UTF-8 through iconv.
    local gconv=/usr/lib/x86_64-linux-gnu/gconv
    if [ -f "$gconv/CP932.so" ]; then
        mkdir -p "$root$gconv"
        cp -r "$gconv/CP932.so" "$gconv"/gconv-modules* "$root$gconv/"
    fi
    local name
    while read -r name; do
        cp "$cache/modules/$name.ko" "$root/lib/modules/"
        echo "$name" >> "$root/lib/modules/load-order"
    done < "$cache/modules.list"
    (cd "$root" && find . | "$busybox" cpio -o -H newc > "$guest_work/initramfs.cpio" 2>/dev/null) \
        || { guest_problem="the initramfs could not be made"; return 1; }
    guest_kernel=$cache/vmlinuz
}

# One boot: the console on a pair of FIFOs, the 16550A and the USB adapter
# on ptys whose paths QEMU prints, the monitor on FIFOs of its own.
guest_start_qemu() {
    local accel=$1 w=$guest_work
    rm -f "$w"/console.* "$w"/monitor.* "$w/qemu.log"
    mkfifo "$w/console.in" "$w/console.out" "$w/monitor.in" "$w/monitor.out"
    qemu-system-x86_64 -accel "$accel" -m 512 -smp 1 -nographic -no-reboot -net none -display none \
        -kernel "$guest_kernel" -initrd "$w/initramfs.cpio" \
        -append "console=ttyS0 quiet loglevel=1 panic=-1" \
        -chardev pipe,id=console,path="$w/console" -serial chardev:console \
        -chardev pty,id=uart -serial chardev:uart \
        -chardev pty,id=usbline -device qemu-xhci,id=xhci -device usb-serial,id=ftdi,bus=xhci.0,chardev=usbline \
        -chardev pipe,id=monitor,path="$w/monitor" -mon chardev=monitor,mode=readline \
        > "$w/qemu.log" 2>&1 &
    guest_pid=$!
    # A guest whose script was killed (a test's time limit) goes too.
    local script=$$
    (while kill -0 "$script" 2>/dev/null && kill -0 "$guest_pid" 2>/dev/null; do sleep 1; done
        kill "$guest_pid" 2>/dev/null) > /dev/null 2>&1 &
    exec {guest_in}> "$w/console.in" {guest_output}< "$w/console.out"
    exec {monitor_in}> "$w/monitor.in" {monitor_output}< "$w/monitor.out"
}

guest_kill() {
    [ -n "$guest_pid" ] || return 0
    kill "$guest_pid" 2>/dev/null
    wait "$guest_pid" 2>/dev/null
    guest_pid=
    guest_line_start=
    exec {guest_in}>&- {guest_output}<&- {monitor_in}>&- {monitor_output}<&-
}

# Reads the console until a line matches `pattern` or `limit` seconds pass.
# A read that times out in the middle of a line hands back what it has read
# of it: that start waits in guest_line_start for the rest, or a guest slowed
# by a busy host would seem to have sent the line without its first bytes.
guest_read_until() {
    local pattern=$1 limit=$2 line end=$((SECONDS + $2))
    while [ $SECONDS -lt $end ]; do
        if IFS= read -r -t 5 line <&"$guest_output"; then
            line=$guest_line_start${line%$'\r'}
            guest_line_start=
            # What a screen clear erased is no part of the line: the boot's
            # ready line comes right after one, which a read that timed out
            # kept as the line's start.
            line=${line##*$'\e[2J'}
            guest_out+="$line"$'\n'
            [[ $line =~ $pattern ]] && return 0
        else
            guest_line_start+=$line
            if [ -n "$guest_pid" ] && ! kill -0 "$guest_pid" 2>/dev/null; then
                return 1
            fi
        fi
    done
    return 1
}

guest_boot() {
    local probe_seconds=${GUEST_KVM_PROBE:-15}
    if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
        guest_start_qemu kvm
        guest_out=
        if guest_read_until '^@@READY' "$probe_seconds"; then
            guest_accel=KVM
        else
            guest_kill
            guest_accel_note="KVM did not boot within $probe_seconds s"
        fi
    else
        guest_accel_note="no /dev/kvm to use"
    fi
    if [ -z "$guest_accel" ]; then
        guest_start_qemu tcg
        guest_out=
        guest_read_until '^@@READY' "$guest_limit" \
            || { guest_problem="the guest did not boot: $(tail -n 3 "$guest_work/qemu.log")"; return 1; }
        guest_accel="TCG ($guest_accel_note)"
    fi
    guest_kernel_release=$(printf '%s' "$guest_out" | sed -n 's/^@@READY //p')
    guest_uart_pty=$(sed -n 's/.*redirected to \(\/dev\/pts\/[0-9]*\) (label uart).*/\1/p' "$guest_work/qemu.log")
    guest_usb_pty=$(sed -n 's/.*redirected to \(\/dev\/pts\/[0-9]*\) (label usbline).*/\1/p' "$guest_work/qemu.log")
    [ -n "$guest_uart_pty" ] && [ -n "$guest_usb_pty" ] || { guest_problem="QEMU named no ptys"; return 1; }
    # QEMU drops what the guest sends while nobody has a pty's other side
    # open, and finds an opening only a second later: both stay open, raw,
    # from here on, and the device simulator opens them beside. What the
    # guest sends while no simulator runs waits in them (guest_unread).
    # A session leader with no terminal takes the first tty it opens as
    # its terminal (bash cannot open with O_NOCTTY): that pty's hang-up
    # when QEMU ends is no reason to end.
    trap '' HUP
    local pty
    for pty in "$guest_uart_pty" "$guest_usb_pty"; do
        exec {holder}<> "$pty"
        stty -F "$pty" raw -echo
        guest_holders+=("$holder")
        guest_holder_of[$pty]=$holder
    done
}

# What the guest sent on a pty that nobody has read, one byte's value a
# line; the pty is left empty.
guest_unread() {
    local fd=${guest_holder_of[$1]}
    while dd bs=4096 count=1 iflag=nonblock status=none <&"$fd" 2>/dev/null | od -An -v -tu1 | tr -s ' ' '\n' | grep .; do
        :
    done
}

guest_send() {
    guest_out=
    printf '%s %s\n' "$1" "$2" >&"$guest_in"
}

guest_until() {
    guest_read_until "$2" "$guest_limit" || { guest_problem="no \"$2\" from the guest for command $1"; return 1; }
}

guest_finish() {
    guest_until "$1" "^@@END $1 [0-9]+\$" || return 1
    guest_status=$(printf '%s' "$guest_out" | sed -n "s/^@@END $1 //p" | tail -n 1)
}

# Runs a command in the guest to its end: guest_out and guest_status.
guest_run() {
    guest_send "$1" "$2" && guest_finish "$1"
}

guest_monitor() {
    printf '%s\n' "$1" >&"$monitor_in"
}

guest_stop() {
    if [ -n "$guest_pid" ]; then
        printf 'end poweroff -f\n' >&"$guest_in" 2>/dev/null
        local waited=0
        while kill -0 "$guest_pid" 2>/dev/null && [ $waited -lt 50 ]; do
            sleep 0.1
            waited=$((waited + 1))
        done
        guest_kill
    fi
    local holder
    for holder in "${guest_holders[@]}"; do exec {holder}>&-; done
    guest_holders=()
    [ -n "$guest_work" ] && rm -rf "$guest_work"
    guest_work=
}
guest_holders=()
declare -A guest_holder_of=()
guest_line_start=
