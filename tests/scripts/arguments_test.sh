#!/usr/bin/env bash
# arguments_test.sh KELT_SIM: each script, CI's, and kelt-sim, prints its usage for --help and succeeds,
# before it installs or builds anything; and it names the argument that it does not understand, also
# before it builds.
set -uo pipefail
sim=$1
cd "$(dirname "$0")/../.."

failed=0

# expect STATUS FIRST-LINE COMMAND...: what the command prints first, on either output, and how it ends.
# One that goes on to its work is stopped soon, and on one job.
expect() {
    local status=$1 line=$2 printed ended
    shift 2
    printed=$(KELT_JOBS=1 timeout 20 "$@" 2>&1 </dev/null)
    ended=$?
    if ((ended != status)) || [[ $(head -n 1 <<<"$printed") != "$line" ]]; then
        printf '%s ended with status %s, not %s, and printed:\n%s\nnot first:\n%s\n\n' "$*" "$ended" "$status" \
            "$printed" "$line"
        failed=1
    fi
}

for script in scripts/{run,test,races,bench,fuzz,lint,check-kernel-code} .ci/run; do
    usage=$(sed -n 2p "$script")
    expect 0 "${usage#\# }" "$script" --help
    expect 0 "${usage#\# }" "$script" oak -h
done
expect 0 "usage: scripts/run [birch|cedar|maple|oak]... [--trace] [--seed N]" "$sim" --help

# scripts/run refuses in kelt-sim's words, and before it builds kelt-sim.
for run in "$sim" scripts/run; do
    expect 2 "'oka' is neither a board nor an option." "$run" oka
    expect 2 "'birhc' is neither a board nor an option." "$run" birhc oak
    expect 2 "'--seed=7' is neither a board nor an option." "$run" --seed=7
    expect 2 "--seed needs a number after it." "$run" oak --seed
    expect 2 "--seed takes a number, not '7x'." "$run" --seed 7x
done
expect 2 "'Alert' is not understood: the arguments go to ctest, so a test's name follows -R." scripts/test Alert
expect 2 "'Oak' is not understood: the arguments go to ctest, so a test's name follows -R." scripts/test -R Alert Oak
expect 2 "'--exlude-regex' is not an option of ctest." scripts/test --exlude-regex Races
expect 2 "'0' is not a seed: seeds are numbered from 1." scripts/races 0
expect 2 "'x' is not a seed: seeds are numbered from 1." scripts/races 1 x
expect 2 "'3' is one argument too many." scripts/races 1 2 3
expect 2 "The first seed, 9, comes after the last, 3." scripts/races 9 3
expect 2 "'ten' is not a number of seconds." scripts/fuzz ten
expect 2 "'20' is one argument too many." scripts/fuzz 10 20
expect 2 "'--fix' is not understood: scripts/lint takes no arguments." scripts/lint --fix
expect 2 "'oak' is not understood: scripts/bench takes no arguments." scripts/bench oak
expect 2 "'x' is not understood: scripts/check-kernel-code takes no arguments." scripts/check-kernel-code x
expect 2 "'x' is not understood: .ci/run takes no arguments." .ci/run x

exit "$failed"
