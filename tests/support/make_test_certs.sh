#!/usr/bin/env bash
# Throw-away TLS certificates for the https tests, made with openssl in DIR:
#   ca.pem/ca.key        the CA the test builds trust (made once; kept while DIR lives)
#   other-ca.pem/.key    a CA nobody trusts
#   good.pem/.key        localhost, from ca
#   unknown-ca.pem/.key  localhost, from other-ca
#   wrong-host.pem/.key  qrv-update.invalid only, from ca
#   expired.pem/.key     localhost, from ca, valid only in January 2020
# Names are DNS names: curl's Schannel backend matches DNS names only, never addresses.
#   tests/support/make_test_certs.sh DIR
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
mkdir -p "$1"
cd "$1"

cat >openssl.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[leaf_localhost]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
authorityKeyIdentifier = keyid
[leaf_other]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:qrv-update.invalid
authorityKeyIdentifier = keyid
[ca]
default_ca = test_ca
[test_ca]
database = ca-index.txt
new_certs_dir = .
serial = ca-serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
CNF

make_ca() {
  local name=$1
  [ -f "$name.pem" ] && [ -f "$name.key" ] && return
  openssl req -x509 -config openssl.cnf -extensions ca_ext -newkey rsa:2048 -nodes -days 3650 \
    -subj "/CN=QRV-i throw-away $name" -keyout "$name.key" -out "$name.pem" 2>/dev/null
}

# make_leaf NAME CA EXTENSIONS [START END]: a certificate for NAME's key, signed by CA.
make_leaf() {
  local name=$1 ca=$2 ext=$3
  [ -f "$name.pem" ] && [ -f "$name.key" ] && return
  openssl req -new -config openssl.cnf -newkey rsa:2048 -nodes -subj "/CN=$name" \
    -keyout "$name.key" -out "$name.csr" 2>/dev/null
  if [ $# -eq 5 ]; then
    : >ca-index.txt
    [ -f ca-serial ] || echo 1000 >ca-serial
    openssl ca -batch -config openssl.cnf -cert "$ca.pem" -keyfile "$ca.key" -extensions "$ext" \
      -startdate "$4" -enddate "$5" -notext -in "$name.csr" -out "$name.pem" 2>/dev/null
  else
    openssl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -set_serial "0x$(openssl rand -hex 8)" \
      -days 3650 -sha256 -extfile openssl.cnf -extensions "$ext" -out "$name.pem" 2>/dev/null
  fi
  rm -f "$name.csr"
}

# Certificates of an earlier CA would no longer chain to a new one.
[ -f ca.pem ] || rm -f good.* unknown-ca.* wrong-host.* expired.*
make_ca ca
make_ca other-ca
make_leaf good ca leaf_localhost
make_leaf unknown-ca other-ca leaf_localhost
make_leaf wrong-host ca leaf_other
make_leaf expired ca leaf_localhost 20200101000000Z 20200131000000Z
rm -f ./*.pem.old ca-index.txt* ca-serial* 1000.pem 10*.pem 2>/dev/null || true
