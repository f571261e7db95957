#!/bin/busybox sh
# /init of the test guest: mounts what talvek needs, loads the USB serial
# driver, then takes commands from the host on the console (ttyS0), one a
# line, "<id> <command>", and answers each with its output between
# "@@BEGIN <id>" and "@@END <id> <status>".
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /tmp
mount -t devpts devpts /dev/pts
mount -t tmpfs tmp /tmp
for module in $(cat /lib/modules/load-order); do
    insmod "/lib/modules/$module.ko" || echo "@@MODULE-FAILED $module" > /dev/ttyS0
done
# The USB adapter is found a moment after its driver is loaded.
tries=0
while [ ! -e /dev/ttyUSB0 ] && [ $tries -lt 300 ]; do
    usleep 100000
    tries=$((tries + 1))
done
stty -F /dev/ttyS0 raw -echo
exec < /dev/ttyS0 > /dev/ttyS0 2>&1
cd /tmp
echo "@@READY $(uname -r)"
while read -r id command; do
    echo "@@BEGIN $id"
    sh -c "$command" < /dev/null 2>&1
    echo "@@END $id $?"
done
poweroff -f
