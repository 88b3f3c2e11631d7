#!/bin/sh
# Runs the transport and server benchmarks against their baselines in alternated rounds (each
# round one process running ours and the baseline back to back), so that the shared machine's
# drifting load weighs on both alike; the JSON of each round lands in OUT for min/median/max
# (through --benchmark_out: the served benchmarks log to standard output).
#   bench/server/ab_runs.sh <build-bench> [rounds] [out folder] [taskset cpu list]
set -eu
build=$1
rounds=${2:-5}
out=${3:-/tmp/orvanel-ab}
cpus=${4:-}
mkdir -p "$out"
pin() { if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi; }
r=1
while [ "$r" -le "$rounds" ]; do
    pin "$build/bench/server/bench_server" --benchmark_filter='BM_Ping(ThroughServer|BareEcho)' \
        --benchmark_min_time=2 --benchmark_out="$out/ping.$r.json" >/dev/null
    pin "$build/bench/rpc/bench_rpc" --benchmark_filter='BM_(OurTransport|BareGenericEcho)/64|BM_(Our|Bare)(Server|Client)Stream' \
        --benchmark_out="$out/rpc.$r.json" >/dev/null
    pin "$build/bench/handler/bench_handler_reads" --benchmark_filter='BM_AnnSearch|BM_Ping_EndToEnd' \
        --benchmark_out="$out/ann.$r.json" >/dev/null
    r=$((r + 1))
done
