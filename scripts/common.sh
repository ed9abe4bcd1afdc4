# What the scripts share. Sourcing it moves to the top of the repository.
#
# Each script opens with its usage line and what it does, as comments; with --help or -h among its
# arguments it prints them and stops, before it installs or builds anything.
set -euo pipefail
script=$(realpath "${BASH_SOURCE[1]}")
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# The script's opening comment, without its comment signs.
opening() { sed -n '2,/^[^#]/ s/^# \{0,1\}//p' "$script"; }

for argument; do
    if [[ $argument == --help || $argument == -h ]]; then
        opening
        exit 0
    fi
done

# misunderstood WHY: says which argument was not understood, and why, with the usage line, and stops.
misunderstood() {
    echo "$1" >&2
    opening | head -n 1 >&2
    exit 2
}

# takes_nothing ARGUMENT...: for a script that takes no arguments.
takes_nothing() {
    (($# == 0)) || misunderstood "'$1' is not understood: ${script#"$(pwd -P)/"} takes no arguments."
}

# What the scripts and CI need between them. Every script installs them all, so that whoever runs
# them is asked only once.
PACKAGES=(cmake ninja-build g++ clang libclang-rt-dev llvm libgtest-dev libgmock-dev clang-format clang-tidy)

# How many jobs any script runs side by side: KELT_JOBS, or one for each core.
JOBS=${KELT_JOBS:-$(nproc)}
if [[ ! $JOBS =~ ^[1-9][0-9]*$ ]]; then
    echo "KELT_JOBS must be a number of jobs, not '$JOBS'." >&2
    exit 2
fi

# need [PACKAGE...]: installs those of the Debian packages that are missing, of these and of PACKAGES.
# The installer's own output is added to a log, and this install's part is shown if it fails. Meanwhile
# a line comes for each tenth of the packages set up, and one more when all are.
need() {
    local package missing=() sudo=() log=build/install.log start
    for package in "${PACKAGES[@]}" "$@"; do
        dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
    done
    ((${#missing[@]} > 0)) || return 0

    if ((EUID != 0)); then
        if ! command -v sudo >/dev/null; then
            echo "This needs Debian packages that are missing, and installing them needs root or sudo." >&2
            echo "As root, run: apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
            exit 1
        fi
        sudo=(sudo)
    fi
    echo "Installing ${missing[*]} (the log is in $log) ..." >&2
    mkdir -p build
    touch "$log"
    start=$(($(wc -l <"$log") + 1))
    echo "== $(date '+%F %T'): installing ${missing[*]}" >>"$log"
    if ! { "${sudo[@]}" apt-get update && "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends "${missing[@]}"; } </dev/null 2>&1 | tee -a "$log" |
        set_up_steps | progress install packages; then
        tail -n +"$start" "$log" >&2
        echo "Installing ${missing[*]} failed; the log above is at the end of $log." >&2
        exit 1
    fi
    echo "Installed ${missing[*]}." >&2
}

# set_up_steps: reads apt-get's output and gives a step, in ninja's words, for each package set up. The
# count of packages comes first, on the line that says how many are new or upgraded.
set_up_steps() {
    local line total=0 done=0
    while IFS= read -r line; do
        if [[ $line =~ ^([0-9]+)\ upgraded,\ ([0-9]+)\ newly\ installed, ]]; then
            total=$((BASH_REMATCH[1] + BASH_REMATCH[2]))
        elif [[ $line =~ ^Setting\ up\ ([^ ]+) ]] && ((total > 0)); then
            echo "[$((++done))/$total] ${BASH_REMATCH[1]}"
        fi
    done
}

# build PRESET [TARGET...]: in build/PRESET, on JOBS jobs. The build prints a line for each tenth of
# its steps, and the rest of what it says only when it fails.
build() {
    local preset=$1 log=build/$1/build.log
    shift
    [[ -d build/$preset ]] || echo "Building in build/$preset ..." >&2
    mkdir -p "build/$preset"
    if ! { cmake --preset "$preset" && ninja -C "build/$preset" -j "$JOBS" "$@"; } 2>&1 | tee "$log" | progress "build/$preset"; then
        grep -v '^\[[0-9]*/[0-9]*\] ' "$log" >&2 || true
        return 1
    fi
}

# progress NAME [UNIT]: reads ninja's status lines, "[DONE/TOTAL] ...", and prints a line at each tenth.
progress() {
    local line tenth shown=0 start=$SECONDS unit=${2:-steps}
    while IFS= read -r line; do
        [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\  ]] || continue
        tenth=$((10 * BASH_REMATCH[1] / BASH_REMATCH[2]))
        if ((tenth > shown)); then
            shown=$tenth
            echo "$1: $((10 * tenth))% of ${BASH_REMATCH[2]} $unit, after $((SECONDS - start)) s" >&2
        fi
    done
}
