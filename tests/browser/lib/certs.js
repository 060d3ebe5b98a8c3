// Certificates made for a test, with the names, dates and key usage the test wants: a tiny DER
// writer and an ECDSA P-256 self-signed certificate from node's crypto. What the control shows
// of such a certificate does not depend on who signed it.
'use strict';

const crypto = require('node:crypto');

function length(n) {
  if (n < 0x80) return Buffer.from([n]);
  const bytes = [];
  for (let v = n; v > 0; v >>= 8) bytes.unshift(v & 0xff);
  return Buffer.from([0x80 | bytes.length, ...bytes]);
}

function tlv(tag, ...content) {
  const body = Buffer.concat(content);
  return Buffer.concat([Buffer.from([tag]), length(body.length), body]);
}

function oid(dotted) {
  const [a, b, ...rest] = dotted.split('.').map(Number);
  const bytes = [40 * a + b];
  for (const arc of rest) {
    const groups = [arc & 0x7f];
    for (let v = arc >>> 7; v > 0; v >>>= 7) groups.unshift(0x80 | (v & 0x7f));
    bytes.push(...groups);
  }
  return tlv(0x06, Buffer.from(bytes));
}

const seq = (...c) => tlv(0x30, ...c);
const set = (...c) => tlv(0x31, ...c);
const utf8 = (s) => tlv(0x0c, Buffer.from(s, 'utf8'));
const numeric = (s) => tlv(0x12, Buffer.from(s, 'ascii'));
const printable = (s) => tlv(0x13, Buffer.from(s, 'ascii'));

// The string type each attribute is written with in Russian certificates.
const NUMERIC = new Set(['1.2.643.100.1', '1.2.643.100.3', '1.2.643.3.131.1.1', '1.2.643.100.5']);
function name(attributes) {
  return seq(
    ...attributes.map(([type, value]) =>
      set(seq(oid(type), type === '2.5.4.6' ? printable(value) : NUMERIC.has(type) ? numeric(value) : utf8(value))),
    ),
  );
}

function time(date) {
  const iso = date.toISOString().replace(/[-:T]/g, '').slice(0, 14);
  return date.getUTCFullYear() < 2050 ? tlv(0x17, Buffer.from(`${iso.slice(2)}Z`)) : tlv(0x18, Buffer.from(`${iso}Z`));
}

// keyUsage as a BIT STRING of the named bits, in the order X.509 numbers them.
const USAGE = ['digitalSignature', 'nonRepudiation', 'keyEncipherment', 'dataEncipherment', 'keyAgreement',
  'keyCertSign', 'cRLSign', 'encipherOnly', 'decipherOnly'];
function keyUsage(bits) {
  const value = [0, 0];
  for (const bit of bits) {
    const i = USAGE.indexOf(bit);
    value[i >> 3] |= 0x80 >> (i & 7);
  }
  const bytes = value[1] ? value : [value[0]];
  const last = bytes[bytes.length - 1];
  let unused = 0;
  while (unused < 7 && !(last & (1 << unused))) unused++;
  return tlv(0x03, Buffer.from([last ? unused : 0, ...bytes]));
}

// A self-signed certificate (Base64 of its DER): `subject` a list of [oid, value], validity from
// `notBefore` to `notAfter` (Dates), `usage` the key usage bits (none: no extension).
function makeCertificate({ subject, notBefore, notAfter, usage, serial = 0x1234 }) {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const ecdsaSha256 = seq(oid('1.2.840.10045.4.3.2'));
  const extensions = usage
    ? [tlv(0xa3, seq(seq(oid('2.5.29.15'), tlv(0x01, Buffer.from([0xff])), tlv(0x04, keyUsage(usage)))))]
    : [];
  const tbs = seq(
    tlv(0xa0, tlv(0x02, Buffer.from([2]))),
    tlv(0x02, Buffer.from([serial >> 8, serial & 0xff])),
    ecdsaSha256,
    name(subject),
    seq(time(notBefore), time(notAfter)),
    name(subject),
    publicKey.export({ type: 'spki', format: 'der' }),
    ...extensions,
  );
  const signature = crypto.sign('sha256', tbs, privateKey);
  return seq(tbs, ecdsaSha256, tlv(0x03, Buffer.from([0]), signature)).toString('base64');
}

module.exports = { makeCertificate };
