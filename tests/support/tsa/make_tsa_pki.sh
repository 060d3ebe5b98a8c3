#!/bin/sh
# make_tsa_pki.sh DIR — a throw-away PKI for the loopback time-stamping service, made with
# OpenSSL and its GOST engine (OPENSSL_CONF is set to DIR/gost.cnf unless already set):
#   ca.key ca.pem               GOST R 34.10-2012-256 CA (self-signed)
#   tsa.key tsa.pem             TSA, 2012-256, critical extendedKeyUsage timeStamping, serial 0x1001
#   tsa512.key tsa512.pem       TSA, 2012-512, serial 0x1002
#   tsa2001.key tsa2001.pem     TSA, GOST R 34.10-2001, serial 0x1003
#   noeku.pem                   tsa.key again, no extendedKeyUsage, serial 0x1004
#   ekunc.pem                   tsa.key again, timeStamping but not critical, serial 0x1005
#   other.pem                   tsa.key again, a second TSA certificate, serial 0x1006
#   extra.pem                   tsa.key again, timeStamping and clientAuth, serial 0x1007
#   tsa.cnf                     the `openssl ts -reply` configuration (sections below)
# Existing files are kept: running it twice on one DIR is fine.
set -eu
dir=${1:?usage: make_tsa_pki.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
if [ -z "${OPENSSL_CONF:-}" ]; then
    cat > "$dir/gost.cnf" <<CNF
openssl_conf = openssl_def
[openssl_def]
engines = engine_section
[engine_section]
gost = gost_section
[gost_section]
engine_id = gost
default_algorithms = ALL
CNF
    OPENSSL_CONF=$dir/gost.cnf
    export OPENSSL_CONF
fi
[ -f "$dir/tsa.cnf" ] && exit 0

cat > "$dir/ext.cnf" <<CNF
[req]
distinguished_name = dn
[dn]
[v3_ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[v3_tsa]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[v3_noeku]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
[v3_extra]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = critical, timeStamping, clientAuth
[v3_ekunc]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = timeStamping
CNF

cd "$dir"
openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out ca.key 2>/dev/null
openssl req -new -x509 -key ca.key -subj "/CN=Test TSA CA/O=Morvell tests/C=RU" -days 3650 \
    -config ext.cnf -extensions v3_ca -out ca.pem 2>/dev/null
openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out tsa.key 2>/dev/null
openssl genpkey -algorithm gost2012_512 -pkeyopt paramset:A -out tsa512.key 2>/dev/null
openssl genpkey -algorithm gost2001 -pkeyopt paramset:A -out tsa2001.key 2>/dev/null

# issue NAME KEY SERIAL SECTION CN
issue() {
    openssl req -new -key "$2" -subj "/CN=$5/O=Morvell tests/C=RU" -config ext.cnf \
        -out "$1.csr" 2>/dev/null
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -set_serial "$3" -days 3650 \
        -extfile ext.cnf -extensions "$4" -out "$1.pem" 2>/dev/null
    rm -f "$1.csr"
}
issue tsa tsa.key 0x1001 v3_tsa "Test TSA"
issue tsa512 tsa512.key 0x1002 v3_tsa "Test TSA 512"
issue tsa2001 tsa2001.key 0x1003 v3_tsa "Test TSA 2001"
issue noeku tsa.key 0x1004 v3_noeku "Test TSA without timeStamping"
issue ekunc tsa.key 0x1005 v3_ekunc "Test TSA with a non-critical usage"
issue other tsa.key 0x1006 v3_tsa "Test TSA other"
issue extra tsa.key 0x1007 v3_extra "Test TSA with a second usage"

# section NAME CERT KEY DIGEST ESS_ALG PRECISION DIGESTS
section() {
    cat <<CNF
[$1]
dir = $dir
serial = $dir/tsaserial
signer_cert = $dir/$2
signer_key = $dir/$3
certs = $dir/ca.pem
signer_digest = $4
default_policy = 1.2.3.4.1
other_policies = 1.2.3.4.5
digests = $7
accuracy = secs:1, millisecs:500, microsecs:100
clock_precision_digits = $6
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = $5

CNF
}
{
    printf '[tsa]\ndefault_tsa = tsa_ok\n\n'
    all="md_gost12_256, md_gost12_512, md_gost94"
    section tsa_ok tsa.pem tsa.key md_gost12_256 md_gost12_256 3 "$all"
    section tsa_512 tsa512.pem tsa512.key md_gost12_512 md_gost12_512 0 "$all"
    section tsa_2001 tsa2001.pem tsa2001.key md_gost94 sha1 0 "$all"
    section tsa_reject tsa.pem tsa.key md_gost12_256 md_gost12_256 0 "sha1"
} > tsa.cnf.tmp
echo 1000 > tsaserial
mv tsa.cnf.tmp tsa.cnf
