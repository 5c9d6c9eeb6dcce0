#!/usr/bin/env bash
# Makes the certificates the tests' loopback peers present, fresh for every test run:
#   ca.pem            the test CA that the client under test trusts (its CA_BUNDLE)
#   server.pem/.key   localhost, 127.0.0.1-127.0.0.9 and ::1, and two names under localhost that
#                     libcurl sends to loopback (one with an underscore, one internationalised:
#                     bücher.localhost), signed by the test CA
#   other-name.pem/.key  a host name the client never asks for, signed by the test CA
#   rogue-ca.pem, rogue.pem/.key  the loopback names again, signed by a CA nobody trusts
set -euo pipefail
dir=${1:?usage: make_test_pki.sh DIR}
mkdir -p "$dir"
cd "$dir"
rm -f ./*.pem ./*.key ./*.srl ./*.csr ./*.ext

make_ca() {  # name
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3 \
        -subj "/CN=Wendrake test $1" -keyout "$1.key" -out "$1.pem" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
        2>/dev/null
}

make_leaf() {  # name ca subjectAltName
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" \
        -keyout "$1.key" -out "$1.csr" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 3 \
        -extfile "$1.ext" -out "$1.pem" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}

loopback="DNS:localhost,DNS:node_1.localhost,DNS:xn--bcher-kva.localhost,IP:::1"
for i in 1 2 3 4 5 6 7 8 9; do loopback="$loopback,IP:127.0.0.$i"; done

make_ca ca
make_ca rogue-ca
make_leaf server ca "$loopback"
make_leaf other-name ca "DNS:elsewhere.invalid"
make_leaf rogue rogue-ca "$loopback"
rm -f ./*.srl
