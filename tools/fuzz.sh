#!/bin/sh
# Runs every fuzz target built in BUILD for SECONDS each, over a scratch copy
# of its seed corpus (the committed corpus never grows), and prints
# libFuzzer's final statistics. Fails when any target crashed.
# usage: tools/fuzz.sh BUILD SECONDS
set -u
build=$1
seconds=$2
work=$build/run
status=0
for src in fuzz/*.cpp; do
    name=$(basename "$src" .cpp)
    dir=$work/$name
    rm -rf "$dir"
    mkdir -p "$dir/corpus" "$dir/artifacts"
    cp fuzz/corpus/"$name"/* "$dir/corpus/"
    echo "== $name (${seconds}s)"
    "$build/$name" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 -dict=fuzz/http.dict \
        -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$dir/log" 2>&1
    rc=$?
    grep -E '^#[0-9]+[[:space:]]+DONE|^stat::' "$dir/log"
    if [ "$rc" -ne 0 ]; then
        echo "!! $name failed (exit $rc); report and input under $dir:"
        grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' "$dir/log" | tail -n 60
        status=1
    fi
done
exit $status
