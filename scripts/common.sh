# What the scripts share. Sourcing it moves to the top of the repository.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

BUILD_PACKAGES=(cmake ninja-build g++)
SANITIZER_PACKAGES=(clang libclang-rt-dev llvm)

# Installs those of the Debian packages that are missing.
need() {
    local package missing=() sudo=()
    for package in "$@"; do
        dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
    done
    ((${#missing[@]} > 0)) || return 0

    echo "Installing missing packages: ${missing[*]}" >&2
    ((EUID == 0)) || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq >&2
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -qq -y --no-install-recommends "${missing[@]}" >&2
}

# build PRESET [TARGET...]: in build/PRESET. The build speaks only when it fails.
build() {
    local preset=$1 log=build/$1/build.log
    shift
    [[ -d build/$preset ]] || echo "Building in build/$preset ..." >&2
    mkdir -p "build/$preset"
    if ! { cmake --preset "$preset" && ninja -C "build/$preset" "$@"; } >"$log" 2>&1; then
        cat "$log" >&2
        return 1
    fi
}
