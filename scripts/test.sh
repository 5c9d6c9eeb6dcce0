#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12), builds the client, the local storage
# service and the tests, and runs every test: once as a plain build, once under AddressSanitizer
# and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh build-essential cmake qtbase5-dev libcurl4-openssl-dev libcrypt-dev \
    nlohmann-json3-dev libcpp-httplib-dev libssl-dev openssl libgtest-dev \
    xvfb xdotool x11-utils imagemagick fonts-dejavu-core fonts-liberation

jobs=$(nproc)
run_suite() {  # build dir, extra cmake arguments...
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DACCOUNT_BASE_URL=https://localhost:27443 -DNODE_PORT=27444 \
        -DCA_BUNDLE="$dir/test-pki/ca.pem" "$@"
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

run_suite "$root/build/test"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite "$root/build/sanitize" -DWENDRAKE_SANITIZE=ON
