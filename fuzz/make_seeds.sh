#!/usr/bin/env bash
# Makes the seed inputs of the request_decode, decode_object, name_to_str and control_reports
# targets: PKCS#10 requests made by OpenSSL with the GOST engine, and the names and extension
# values of those requests and of the certificates in tests/fixtures/certs. Writes into
# fuzz/corpus/<target>/seed-*; run from anywhere. The keys are throw-away keys.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$here/../tests/fixtures/certs
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

cat > gost.cnf <<'CNF'
openssl_conf = openssl_def
[openssl_def]
engines = engine_section
[engine_section]
gost = gost_section
[gost_section]
engine_id = gost
default_algorithms = ALL
CRYPT_PARAMS = id-Gost28147-89-CryptoPro-A-ParamSet
CNF
export OPENSSL_CONF=$work/gost.cnf

openssl genpkey -algorithm gost2001 -pkeyopt paramset:A -out a.key
openssl genpkey -algorithm gost2001 -pkeyopt paramset:XA -out xa.key
req() {  # name, key, subject, -addext lines…
  local name=$1 key=$2 subj=$3
  shift 3
  local args=()
  for e in "$@"; do args+=(-addext "$e"); done
  openssl req -new -utf8 -key "$key" -subj "$subj" -outform DER -out "req-$name.der" "${args[@]}"
}
req plain a.key "/CN=Plain"
req full a.key "/C=RU/O=Tom & \"Jerry\" <Co>/CN=It's me/2.5.4.17=123456" \
  "keyUsage=critical,digitalSignature,keyEncipherment" \
  "extendedKeyUsage=clientAuth,emailProtection,1.2.643.2.2.34.6" \
  "subjectAltName=email:a&b@example.ru,DNS:host.example,otherName:1.2.643.100.1;UTF8:hello"
req cyrillic xa.key "/C=RU/ST=Москва/O=ООО Ромашка/OU=Отдел+CN=Иванов Иван/emailAddress=ivanov@example.ru" \
  "keyUsage=nonRepudiation,dataEncipherment,keyAgreement" \
  "subjectAltName=IP:10.0.0.1,URI:http://example.ru/x,RID:1.2.3.4"
req empty xa.key "/"
# Alternative names as peers write them: an e-mail holding markup, other names holding
# non-ASCII UTF8String values (FORMAT:UTF8 makes OpenSSL take the text as UTF-8), one of them
# past 127 bytes. The request goes with the others; the certificate feeds the two reports.
cat > alt.cnf <<'CNF'
[req]
distinguished_name = dn
[dn]
[ext]
subjectAltName = @alt
extendedKeyUsage = clientAuth
[alt]
email.1 = a</Email><Value>x&y</Value>@example.ru
otherName.1 = 1.2.643.100.1;FORMAT:UTF8,UTF8:Иванов Иван
otherName.2 = 1.2.643.100.3;FORMAT:UTF8,UTF8:Длинное имяДлинное имяДлинное имяДлинное имяДлинное имяДлинное имяДлинное имяДлинное имяДлинное имяДлинное имяДлинное имяДлинное имя
CNF
openssl req -new -utf8 -config alt.cnf -reqexts ext -key a.key -subj "/C=RU/CN=Alt" \
  -outform DER -out req-markup.der
openssl req -new -x509 -days 30 -utf8 -config alt.cnf -extensions ext -key a.key \
  -subj "/C=RU/CN=Alt" -outform DER -out markup.der

# Certificates of the fixtures, DER.
for c in "$fixtures"/*.der; do cp "$c" "cert-$(basename "$c")"; done

# split.py: the Name, extension list and extension values out of each request and certificate.
python3 - "$here/corpus" <<'PY'
import glob, os, sys
out = sys.argv[1]

def tlv(b, i):
    tag = b[i]; i += 1
    n = b[i]; i += 1
    if n & 0x80:
        k = n & 0x7f
        n = int.from_bytes(b[i:i + k], 'big'); i += k
    return tag, i, i + n  # tag, content start, end

def children(b, start, end):
    i = start
    while i < end:
        t, s, e = tlv(b, i)
        yield t, i, s, e
        i = e

def oid(body):
    first = body[0]
    parts = [first // 40, first % 40]
    v = 0
    for c in body[1:]:
        v = v << 7 | (c & 0x7f)
        if not c & 0x80:
            parts.append(v); v = 0
    return '.'.join(map(str, parts))

names, exts, lists = [], [], []

for path in sorted(glob.glob('req-*.der')):
    b = open(path, 'rb').read()
    _, s, e = tlv(b, 0)
    tbs = list(children(b, s, e))[0]
    parts = list(children(b, tbs[2], tbs[3]))
    names.append(b[parts[1][1]:parts[1][3]])
    for t, st, cs, ce in children(b, parts[3][2], parts[3][3]):
        kids = list(children(b, cs, ce))
        if oid(b[kids[0][2]:kids[0][3]]) == '1.2.840.113549.1.9.14':
            for _, vst, vs, ve in children(b, kids[1][2], kids[1][3]):
                lists.append(b[vst:ve])
                for _, est, es, ee in children(b, vs, ve):
                    k = list(children(b, es, ee))
                    exts.append((oid(b[k[0][2]:k[0][3]]), b[k[-1][2]:k[-1][3]]))

for path in sorted(glob.glob('cert-*.der')):
    b = open(path, 'rb').read()
    _, s, e = tlv(b, 0)
    tbs = list(children(b, s, e))[0]
    parts = list(children(b, tbs[2], tbs[3]))
    off = 1 if parts[0][0] == 0xa0 else 0
    names.append(b[parts[off + 2][1]:parts[off + 2][3]])
    names.append(b[parts[off + 4][1]:parts[off + 4][3]])
    for t, st, cs, ce in parts:
        if t == 0xa3:
            _, ls, le = tlv(b, cs)
            lists.append(b[cs:le])
            for _, est, es, ee in children(b, ls, le):
                k = list(children(b, es, ee))
                exts.append((oid(b[k[0][2]:k[0][3]]), b[k[-1][2]:k[-1][3]]))

def write(target, name, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, 'seed-' + name), 'wb').write(data)

names = list(dict.fromkeys(names))
for i, n in enumerate(names):
    write('name_to_str', 'name%d' % i, n)
# decode_object: the first byte picks the structure type (see decode_object.cpp).
kinds = {'2.5.29.15': 3, '2.5.29.37': 4, '2.5.29.17': 5}
for i, n in enumerate(names):
    write('decode_object', 'name%d' % i, bytes([0]) + n)
    write('decode_object', 'uname%d' % i, bytes([1]) + n)
for i, l in enumerate(dict.fromkeys(lists)):
    write('decode_object', 'exts%d' % i, bytes([2]) + l)
seen = set()
for o, v in exts:
    if (o, v) in seen: continue
    seen.add((o, v))
    if o in kinds:
        write('decode_object', 'ext-%s-%d' % (o, len(seen)), bytes([kinds[o]]) + v)
for path in sorted(glob.glob('req-*.der')):
    b = open(path, 'rb').read()
    write('request_decode', path[4:-4], b)
    write('control_reports', 'request-' + path[4:-4], bytes([0]) + b)
for path in sorted(glob.glob('cert-*.der'))[:3]:
    b = open(path, 'rb').read()
    write('control_reports', 'check-' + path[5:-4], bytes([1]) + b)
    write('control_reports', 'print-' + path[5:-4], bytes([2]) + b)
b = open('markup.der', 'rb').read()
write('control_reports', 'check-markup', bytes([1]) + b)
write('control_reports', 'print-markup', bytes([2]) + b)
PY

# control_messages: the signed and enveloped seeds, as DER (even / odd first byte) and one of
# each as the script's Base64 text.
python3 - "$here/corpus" <<'PY'
import base64, glob, os, sys
out = sys.argv[1]
d = os.path.join(out, 'control_messages')
os.makedirs(d, exist_ok=True)
for kind, pick in (('signed_message', 0), ('enveloped_message', 1)):
    for i, path in enumerate(sorted(glob.glob(os.path.join(out, kind, '*.der')))):
        b = open(path, 'rb').read()
        name = os.path.basename(path)[:-4]
        open(os.path.join(d, 'seed-%s' % name), 'wb').write(bytes([pick]) + b)
        if i == 0:
            text = base64.encodebytes(b)
            open(os.path.join(d, 'seed-%s-text' % name), 'wb').write(bytes([0x80 | pick]) + text)
PY
