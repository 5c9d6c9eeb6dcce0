#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12), builds the client, the local storage
# service and the tests, and runs every test: once as a plain build, once under AddressSanitizer
# and UndefinedBehaviorSanitizer, the service's own tests once more under ThreadSanitizer, then
# short runs of the fuzz targets built with clang.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh build-essential cmake qtbase5-dev libxcb1-dev libcurl4-openssl-dev libidn2-dev libcrypt-dev \
    nlohmann-json3-dev libboost1.81-dev libcli11-dev libcpp-httplib-dev libssl-dev openssl libgtest-dev \
    libsqlite3-dev sqlite3 e2fsprogs curl \
    xvfb xdotool x11-utils imagemagick fonts-dejavu-core fonts-liberation \
    dbus-daemon at-spi2-core python3-pyatspi tesseract-ocr tesseract-ocr-eng \
    clang-14 libclang-rt-14-dev pkg-config ccache locales \
    librsvg2-bin help2man desktop-file-utils appstream lintian dpkg-dev file clang-format clang-tidy

# Includes go only down the layers of src/, and every source is formatted.
scripts/check_layers.sh
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

# The three builds share most of their objects' sources: a compiler cache, when there is one,
# spares the repeats across builds and across runs.
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    # Paths below the checkout count relative to it, so another clone of it finds the same objects.
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
fi

# Runs a command and writes its wall time to the log, so that a change that slows a build or a
# test run shows there.
timed() {  # what, command...
    local what=$1
    shift
    local start=$SECONDS
    "$@"
    echo "== wall time of $what: $((SECONDS - start)) s"
}

jobs=$(nproc)
run_suite() {  # build dir, extra cmake arguments...
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DACCOUNT_BASE_URL=https://localhost:27443 -DNODE_PORT=27444 \
        -DCA_BUNDLE="$dir/test-pki/ca.pem" "${launcher[@]}" "$@"
    timed "the build in $dir" cmake --build "$dir" -j"$jobs"
    timed "the tests in $dir" ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

run_suite "$root/build/test"
# The checks of .clang-tidy over the client's and the service's sources, with the plain build's
# compile commands; a finding fails the run.
timed "clang-tidy" run-clang-tidy -p "$root/build/test" -j"$jobs" -quiet \
    $(git ls-files 'src/*.cpp' 'service/*.cpp')
timed "the package check" scripts/package_check.sh
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite "$root/build/sanitize" -DWENDRAKE_SANITIZE=ON

# The local storage service alone under ThreadSanitizer (its I/O threads, pools and log writer),
# with its own tests; a race stops the service or the test that meets it.
tsan_dir="$root/build/tsan"
cmake -S "$root" -B "$tsan_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWENDRAKE_TSAN=ON "${launcher[@]}"
timed "the build in $tsan_dir" cmake --build "$tsan_dir" -j"$jobs"
TSAN_OPTIONS=halt_on_error=1 \
    timed "the tests in $tsan_dir" ctest --test-dir "$tsan_dir" --output-on-failure -L service -j"$jobs"

# Fuzzing: each libFuzzer target (the reply decisions, the completion text, the tree plan) runs a
# few seconds on a copy of its seed corpus, built with clang and only the fuzz targets built.
fuzz_dir="$root/build/fuzz"
cmake -S "$root" -B "$fuzz_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
    -DACCOUNT_BASE_URL=https://localhost:27443 -DNODE_PORT=27444 \
    -DCA_BUNDLE="$fuzz_dir/test-pki/ca.pem" -DBUILD_TESTING=ON -DWENDRAKE_FUZZ=ON "${launcher[@]}"
timed "the build in $fuzz_dir" cmake --build "$fuzz_dir" --target fuzz_all -j"$jobs"
timed "the fuzz runs in $fuzz_dir" ctest --test-dir "$fuzz_dir" --output-on-failure -L fuzz -j"$jobs"
