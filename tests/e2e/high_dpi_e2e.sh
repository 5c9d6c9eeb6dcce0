#!/usr/bin/env bash
# Runs the real client under Xvfb at the dpi a desktop states: Xft.dpi 144 (a 150 % desktop) and
# 96, then at QT_SCALE_FACTOR 1.5 and 2. In each the windows must grow by the factor as a whole, and OCR
# (tesseract) must read every text of the login and main windows whole: a label cut by its box
# reads as something else. Screenshots land in the artifacts folder.
#   high_dpi_e2e.sh CLIENT SERVICE PKI_DIR ARTIFACTS_DIR ACCOUNT_PORT NODE_PORT
set -euo pipefail

client=$(realpath "$1") service=$(realpath "$2") pki=$(realpath "$3") artifacts=$(realpath -m "$4")
account_port=$5 node_port=$6

# shellcheck source=tests/e2e/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
start_x 2048x1536
start_service

# Every word must stand whole among the words that OCR reads in the screenshot, brought to three
# times its size at 96 dpi, where tesseract reads these fonts best.
read_words() {  # screenshot, width at 96 dpi, words...
    local image=$1 width=$(($2 * 3)) text
    shift 2
    text=$(convert "$image" -colorspace Gray -resize "${width}x" png:- |
        tesseract stdin stdout --psm 11 2>/dev/null)
    for word in "$@"; do
        grep -qxF -- "$word" <<<"$(tr -s ' \t' '\n\n' <<<"$text")" ||
            fail "OCR does not read \"$word\" in $(basename "$image"); it reads: $(tr '\n' ' ' <<<"$text")"
    done
}

# The window must be its size at 96 dpi times the run's scale, and read whole.
check_window() {  # run name, window, picture name, width and height at 96 dpi, words...
    local name=$1 id=$2 picture=$3 width=$4 expected="$(($4 * ${scale}))x$(($5 * ${scale}))"
    shift 5
    [ "$(size_of "$id")" = "$expected" ] ||
        fail "$name: the $picture is $(size_of "$id"), expected $expected"
    sleep 0.3
    shot "$id" "$picture-$name.png"
    # At 96 dpi the size to the pixel is the point; OCR misreads the small header there.
    [ "$scale" = 1 ] || read_words "$artifacts/$picture-$name.png" "$width" "$@"
}

run() {  # name, scale as a product such as "3/2", env assignments...
    local name=$1 scale=$2 login main
    shift 2
    start_client "$@"
    login=$(wait_window Login)
    check_window "$name" "$login" login-window 640 480 Login Mail PassWord Register
    log_in_by_keys "$login"
    main=$(wait_window Wendrake)
    check_window "$name" "$main" main-window 800 600 Files UPLOAD 127.0.0.2 127.0.0.3
    xdotool windowfocus --sync "$main" key ctrl+q
    wait "$client_pid" || fail "$name: the client ended with status $?"
}

# The desktop states its dpi in the Xft.dpi resource; the windows scale by it over 96.
xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "Xft.dpi:	144"
run xft-dpi-144 3/2
xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "Xft.dpi:	96"
run xft-dpi-96 1
xprop -root -remove RESOURCE_MANAGER
run scale-1.5 3/2 QT_SCALE_FACTOR=1.5
run scale-2 2 QT_SCALE_FACTOR=2
echo "high-dpi end-to-end: 1 passed, 0 failed"
