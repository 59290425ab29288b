#!/usr/bin/env bash
# Makes the certificates the TLS tests use, in a scratch folder:
#   make-test-certs.sh DIR
# DIR gets (PEM; every key unencrypted, EC P-256):
#   ca.pem ca.key                  the test CA that clients trust
#   server.pem server.key          server for 127.0.0.1, ::1 and localhost, signed by the CA
#   wronghost.pem wronghost.key    server for wrong.example only, signed by the CA
#   expired.pem expired.key        server for 127.0.0.1 and localhost, expired in 2020
#   client.pem client.key          client certificate (CN jt808-driver), signed by the CA
#   otherca.pem                    a second CA nobody trusts
#   otherca-server.pem otherca-server.key   server for 127.0.0.1 and localhost, signed by that CA
# Runs in about a second; the files are fresh each time.
set -euo pipefail
dir=${1:?usage: make-test-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca() {  # ca NAME CN
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 3650 -sha256 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$1.pem" 2>/dev/null
}
# leaf NAME CA CN SAN USAGE [START END]: a certificate signed by CA through
# `openssl ca`, which alone can set a validity in the past.
leaf() {
  local name=$1 issuer=$2 cn=$3 san=$4 usage=$5 start=${6:-} end=${7:-}
  key "$name.key"
  openssl req -new -key "$name.key" -subj "/CN=$cn" -out "$name.csr" 2>/dev/null
  mkdir -p "ca-$issuer"
  : >"ca-$issuer/index.txt"
  [ -f "ca-$issuer/serial" ] || echo 1000 >"ca-$issuer/serial"
  cat >"$name.cnf" <<CNF
[ca]
default_ca = test
[test]
dir = ca-$issuer
database = ca-$issuer/index.txt
serial = ca-$issuer/serial
new_certs_dir = ca-$issuer
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
[ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = $usage
subjectAltName = $san
CNF
  local validity=(-days 825)
  if [ -n "$start" ]; then validity=(-startdate "$start" -enddate "$end"); fi
  openssl ca -batch -config "$name.cnf" -extensions ext -cert "$issuer.pem" -keyfile "$issuer.key" \
    "${validity[@]}" -notext -in "$name.csr" -out "$name.pem" 2>/dev/null
  rm -f "$name.csr" "$name.cnf"
}

ca ca "jt808 test CA"
ca otherca "jt808 other CA"
local_san="IP:127.0.0.1,IP:::1,DNS:localhost"
leaf server ca localhost "$local_san" serverAuth
leaf wronghost ca wrong.example "DNS:wrong.example" serverAuth
leaf expired ca localhost "$local_san" serverAuth 20190101000000Z 20200101000000Z
leaf client ca jt808-driver "DNS:jt808-driver" clientAuth
leaf otherca-server otherca localhost "$local_san" serverAuth
rm -rf ca-ca ca-otherca
