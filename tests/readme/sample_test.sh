#!/usr/bin/env bash
# sample_test.sh KELT_SIM README: the README's sample of "scripts/run oak" must say what kelt-sim oak
# prints, line for line and figure for figure. Spacing and blank lines are layout, and count for nothing.
set -uo pipefail
sim=$1 readme=$2

# words: each line's words one space apart, without the blank lines.
words() { sed -E 's/[[:space:]]+/ /g; s/^ //; s/ $//; /^$/d'; }

sample=$(sed -n '/^\$ scripts\/run oak$/,/^```$/ { /^\$ /d; /^```$/d; p; }' "$readme" | words)
printed=$("$sim" oak)
status=$?

if [[ -z $sample ]]; then
    echo "$readme has no sample of scripts/run oak: a line '\$ scripts/run oak' in a fenced block."
    exit 1
fi
if ((status != 0)) || ! diff -u --label "the sample in $readme" --label "what kelt-sim oak prints" \
    <(echo "$sample") <(echo "$printed" | words); then
    echo
    echo "kelt-sim oak ended with status $status. Put what it printed in the sample, as it stands:"
    echo "$printed"
    exit 1
fi
