#!/usr/bin/env bash
# Builds the Debian packages of the client and the local storage service (Release, in
# build/package, with Debian's hardening flags): wendrake_<version>_<arch>.deb and
# wendrake-storage-service_<version>_<arch>.deb. Installs what is missing on Debian 12 first.
#   scripts/package.sh [-DACCOUNT_BASE_URL=https://accounts.example.net] [-DNODE_PORT=443]
#                      [-DCA_BUNDLE=/path/on/the/target/ca.pem] [other cmake arguments...]
# The client's settings come from the -D arguments or from the environment variables of the same
# names (ACCOUNT_BASE_URL, NODE_PORT, CA_BUNDLE); PACKAGE_BUILD_DIR chooses another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${PACKAGE_BUILD_DIR:-$root/build/package}

scripts/install-deps.sh build-essential cmake qtbase5-dev libxcb1-dev libcurl4-openssl-dev libidn2-dev libcrypt-dev \
    nlohmann-json3-dev libboost1.81-dev libcli11-dev libsqlite3-dev libssl-dev librsvg2-bin help2man dpkg-dev file

settings=()
for name in ACCOUNT_BASE_URL NODE_PORT CA_BUNDLE; do
    [ -z "${!name+set}" ] || settings+=("-D$name=${!name}")
done
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" "${settings[@]}" "$@"
cmake --build "$dir" -j"$(nproc)"
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB)
ls -1 "$dir"/*.deb
