#!/bin/sh
# Runs every benchmark in the order of their numbers, each printing its own
# figures, then prints their summary rows as one table.
#   bench/run_all.sh [build-dir]
build=${1:-build-bench}
summary="$build/bench-summary.txt"
: > "$summary"
status=0
row() { printf '%-46s | %-38s | %-22s | %s\n' "$1" "$2" "$3" "$4"; }

# Benchmark 3 (the host program's CPU on a pty) is host_cpu when it exists.
# service_cost runs below, under callgrind.
known="line_use host_cpu flow_margins campaign service_cost"
others=$(for source in bench/*.cpp; do
    name=$(basename "$source" .cpp)
    case " $known " in *" $name "*) ;; *) echo "$name" ;; esac
done)
for bench in $known $others; do
    if [ "$bench" = service_cost ]; then
        continue
    elif [ -x "$build/$bench" ]; then
        echo "==== $bench"
        "$build/$bench" --summary "$summary" || status=1
    elif [ "$bench" = host_cpu ]; then
        row "3 host CPU on a pty" "not measured yet" "" "-" >> "$summary"
    fi
done

# The simulation's cost a byte, exactly: callgrind counts the instructions
# of each run (R and S, and R under a host clock, at once), a run without
# it gives the wall time beside them.
if [ -x "$build/service_cost" ]; then
    echo "==== service_cost"
    figures="$build/service-cost"
    mkdir -p "$figures"
    rm -f "$figures"/*.out "$figures"/*.callgrind
    for run in R S R-host; do
        case $run in R-host) args="R --host-clock" ;; *) args=$run ;; esac
        "$build/service_cost" $args --out "$figures/$run.out" || status=1
    done
    if command -v valgrind > /dev/null 2>&1; then
        for run in R S R-host; do
            case $run in R-host) args="R --host-clock" ;; *) args=$run ;; esac
            valgrind --tool=callgrind --toggle-collect='*measured_run*' \
                --callgrind-out-file="$figures/$run.callgrind" "$build/service_cost" $args \
                > /dev/null 2> "$figures/$run.log" &
        done
        wait
        "$build/service_cost" --report "$figures" --summary "$summary" || status=1
    else
        row "2 simulation: instructions a byte" "not measured: no valgrind" "<= 1,600 (R), 1,400 (S)" "-" >> "$summary"
    fi
fi

# Benchmark 7 (real serial drivers in a QEMU guest) is a script.
echo "==== guest_line"
bench/guest_line.sh "$build" --summary "$summary" || status=1

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
echo "==== summary: $(date -u +%Y-%m-%d), $(nproc) CPUs, ${cpu:-unknown CPU}"
row benchmark measured goal met
cat "$summary"
exit $status
