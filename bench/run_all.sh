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
known="line_use host_cpu flow_margins campaign"
others=$(for source in bench/*.cpp; do
    name=$(basename "$source" .cpp)
    case " $known " in *" $name "*) ;; *) echo "$name" ;; esac
done)
for bench in $known $others; do
    if [ -x "$build/$bench" ]; then
        echo "==== $bench"
        "$build/$bench" --summary "$summary" || status=1
    elif [ "$bench" = host_cpu ]; then
        row "3 host CPU on a pty" "not measured yet" "" "-" >> "$summary"
    fi
done

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
echo "==== summary: $(date -u +%Y-%m-%d), $(nproc) CPUs, ${cpu:-unknown CPU}"
row benchmark measured goal met
cat "$summary"
exit $status
