#!/usr/bin/env bash
# What the running daemon costs at its default periods: starts the built
# daemon (as root) with a run directory of its own, lets it run SECONDS
# (default 120), and prints its peak and final resident memory and the CPU
# time of the daemon itself and of its nethogs child.
# Usage: bench/daemon_cost.sh [build-dir] [seconds]
set -euo pipefail
build=${1:-build}
seconds=${2:-120}
run=$(mktemp -d /tmp/tarvi-cost-XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$run"' EXIT
TARVI_RUN_DIR=$run "$build/tarvi-helper" >/dev/null &
pid=$!
ticks=$(getconf CLK_TCK)
cpu_of() { awk -v t="$ticks" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$1/stat" 2>/dev/null || echo 0; }
sleep "$seconds"
rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")
threads=$(awk '/^Threads/ { print $2 }' "/proc/$pid/status")
daemon_cpu=$(cpu_of "$pid")
child_cpu=0
for c in $(cat "/proc/$pid/task/"*/children 2>/dev/null); do
  child_cpu=$(awk -v a="$child_cpu" -v b="$(cpu_of "$c")" 'BEGIN { printf "%.2f", a + b }')
done
echo "over ${seconds}s: daemon CPU ${daemon_cpu}s ($(awk -v c="$daemon_cpu" -v s="$seconds" 'BEGIN { printf "%.2f", 100 * c / s }')% of one core), children CPU ${child_cpu}s"
echo "resident memory: ${rss} kB now, ${hwm} kB at peak; threads: ${threads}"
ls "$run"
