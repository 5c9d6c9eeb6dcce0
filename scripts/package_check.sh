#!/usr/bin/env bash
# Builds the Debian packages with the test settings (scripts/package.sh, in build/package-check),
# checks them with lintian (errors fail), installs them with apt-get, checks the installed files
# (desktop-file-validate, appstreamcli validate), runs the end-to-end test once against the
# installed wendrake and wendrake-storage-service, and removes the packages again.
# PACKAGE_CHECK_ACCOUNT_PORT and PACKAGE_CHECK_NODE_PORT choose the ports (default 27443, 27444).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
account_port=${PACKAGE_CHECK_ACCOUNT_PORT:-27443}
node_port=${PACKAGE_CHECK_NODE_PORT:-27444}
dir=$root/build/package-check
pki=$dir/test-pki

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

scripts/install-deps.sh desktop-file-utils appstream lintian xvfb xdotool x11-utils imagemagick \
    fonts-dejavu-core fonts-liberation

# The installed client trusts this CA, where the build left it; the service presents its
# certificate.
tests/support/make_test_pki.sh "$pki"
PACKAGE_BUILD_DIR=$dir scripts/package.sh -DACCOUNT_BASE_URL="https://localhost:$account_port" \
    -DNODE_PORT="$node_port" -DCA_BUNDLE="$pki/ca.pem"
client_deb=$(echo "$dir"/wendrake_*.deb)
service_deb=$(echo "$dir"/wendrake-storage-service_*.deb)
[ -f "$client_deb" ] && [ -f "$service_deb" ] || fail "the packages were not built"

echo "--- lintian"
lintian --fail-on error --display-info "$client_deb" "$service_deb"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
remove() {
    DEBIAN_FRONTEND=noninteractive $sudo apt-get remove --purge -y -q -o DPkg::Lock::Timeout=300 \
        wendrake wendrake-storage-service >/dev/null || true
}
trap remove EXIT
DEBIAN_FRONTEND=noninteractive $sudo apt-get install --reinstall -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout=300 "$client_deb" "$service_deb"

echo "--- installed files"
# Every file named after the application id that the desktop entry carries.
app_id=$(dpkg -L wendrake | sed -n 's|^/usr/share/applications/\(.*\)\.desktop$|\1|p')
[ -n "$app_id" ] || fail "the client installed no desktop entry"
expected=(
    /usr/bin/wendrake
    "/usr/share/applications/$app_id.desktop"
    "/usr/share/metainfo/$app_id.metainfo.xml"
    "/usr/share/icons/hicolor/scalable/apps/$app_id.svg"
    /usr/share/man/man1/wendrake.1.gz
    /usr/bin/wendrake-cli
    /usr/share/man/man1/wendrake-cli.1.gz
    /usr/share/bash-completion/completions/wendrake-cli
    /usr/share/doc/wendrake/copyright
    /usr/share/doc/wendrake/changelog.gz
    /usr/bin/wendrake-storage-service
    /usr/share/man/man1/wendrake-storage-service.1.gz
    /usr/share/doc/wendrake-storage-service/copyright
    /usr/share/doc/wendrake-storage-service/changelog.gz
)
for size in 16 32 48 64 128 256; do
    expected+=("/usr/share/icons/hicolor/${size}x$size/apps/$app_id.png")
done
for file in "${expected[@]}"; do
    [ -f "$file" ] || fail "not installed: $file"
done
desktop=/usr/share/applications/$app_id.desktop metainfo=/usr/share/metainfo/$app_id.metainfo.xml
desktop-file-validate "$desktop"
appstreamcli validate --no-net "$metainfo"
grep -qx "Icon=$app_id" "$desktop" || fail "the desktop entry names another icon"
grep -q "<id>$app_id</id>" "$metainfo" || fail "the AppStream data has another id"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
    fail "the AppStream data launches another desktop entry"

# One version: the packages', the AppStream release's and the service's own.
version=$(dpkg-query -W -f='${Version}' wendrake)
[ "$(dpkg-query -W -f='${Version}' wendrake-storage-service)" = "$version" ] ||
    fail "the two packages have different versions"
grep -q "<release version=\"$version\"" "$metainfo" ||
    fail "the AppStream data does not release version $version"
[ "$(/usr/bin/wendrake-storage-service --version)" = "wendrake-storage-service $version" ] ||
    fail "the service does not tell version $version"

echo "--- end-to-end test of the installed programs"
bash tests/e2e/upload_e2e.sh /usr/bin/wendrake /usr/bin/wendrake-storage-service "$pki" \
    "$dir/artifacts/e2e" "$account_port" "$node_port" "$desktop"
bash tests/e2e/cli_e2e.sh /usr/bin/wendrake-cli /usr/bin/wendrake-storage-service
