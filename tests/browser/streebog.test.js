// The page kit's Streebog (host/browser/sdk/streebog.js): the examples of GOST R 34.11-2012
// (RFC 6986), and inputs of every length around the block size, blocks that carry in the
// checksum, and random data against OpenSSL's GOST engine; fed whole, in pieces and as a Blob.
// No browser needed.
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const Streebog = require('../../host/browser/sdk/streebog.js');

// RFC 6986 section 10: M1 is 63 ASCII digits, M2 a line of the Igor Tale in windows-1251. The
// digests as bytes (OpenSSL's order, the RFC's numbers read from the other end).
const M1 = Buffer.from('012345678901234567890123456789012345678901234567890123456789012', 'latin1');
const M2 = Buffer.from(
  'd1e520e2e5f2f0e82c20d1f2f0e8e1eee6e820e2edf3f6e82c20e2e5fef2fa20f120eceef0ff20f1f2f0e5ebe0ece820ede020f5f0e0e1f0fbff20efebfaeafb20c8e3eef0e5e2fb',
  'hex',
);
const VECTORS = [
  ['M1', M1, 512, '1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa00ad30f8767b3a82384c6574f024c311e2a481332b08ef7f41797891c1646f48'],
  ['M1', M1, 256, '9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500'],
  ['M2', M2, 512, '1e88e62226bfca6f9994f1f2d51569e0daf8475a3b0fe61a5300eee46d961376035fe83549ada2b8620fcd7c496ce5b33f0cb9dddc2b6460143b03dabac9fb28'],
  ['M2', M2, 256, '9dd2fe4e90409e5da87f53976d7405b0c0cac628fc669a741d50063c557e8f50'],
  ['the empty message', Buffer.alloc(0), 256, '3f539a213e97c802cc229d474c6aa32a825a360b2a933a949fd925208d9ce1bb'],
];

test('the examples of the standard', () => {
  for (const [name, message, bits, expected] of VECTORS) {
    assert.equal(Streebog.hex(Streebog.digest(bits, message)), expected, `Streebog-${bits} of ${name}`);
  }
});

// OPENSSL_CONF with the GOST engine, as the interop tests load it.
function openssl() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'morvell-streebog-'));
  const conf = path.join(dir, 'gost.cnf');
  fs.writeFileSync(
    conf,
    'openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n[engine_section]\ngost = gost_section\n' +
      '[gost_section]\nengine_id = gost\ndefault_algorithms = ALL\n',
  );
  const digest = (bits, input) => {
    const run = spawnSync('openssl', ['dgst', `-md_gost12_${bits}`, '-r'], {
      input,
      env: { ...process.env, OPENSSL_CONF: conf },
      encoding: 'latin1',
    });
    assert.equal(run.status, 0, `openssl dgst -md_gost12_${bits} (libengine-gost-openssl): ${run.stderr}`);
    return run.stdout.split(' ')[0];
  };
  return { digest, cleanup: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// Lengths on both sides of each block boundary, blocks of 0xff (every word of the checksum
// carries), and random data.
function inputs() {
  const list = [];
  for (const n of [1, 2, 31, 32, 55, 56, 63, 64, 65, 127, 128, 129, 191, 192, 193, 1000]) {
    list.push([`${n} random bytes`, crypto.randomBytes(n)]);
  }
  list.push(['three blocks of 0xff', Buffer.alloc(192, 0xff)]);
  list.push(['a block of 0xff and a byte', Buffer.alloc(65, 0xff)]);
  list.push(['a block of zeros', Buffer.alloc(64)]);
  for (let i = 0; i < 6; i++) {
    const n = crypto.randomInt(1, 20000);
    list.push([`${n} random bytes`, crypto.randomBytes(n)]);
  }
  return list;
}

test('agrees with OpenSSL on lengths around the block and on random data', () => {
  const peer = openssl();
  try {
    for (const [name, input] of inputs()) {
      for (const bits of [256, 512]) {
        assert.equal(Streebog.hex(Streebog.digest(bits, input)), peer.digest(bits, input), `Streebog-${bits} of ${name}`);
      }
    }
  } finally {
    peer.cleanup();
  }
});

test('pieces of any size give the digest of the whole', () => {
  const input = crypto.randomBytes(3000);
  for (const bits of [256, 512]) {
    const whole = Streebog.hex(Streebog.digest(bits, input));
    for (const sizes of [[1], [63], [64], [65], [7, 120, 1, 64]]) {
      const hash = Streebog.create(bits);
      for (let at = 0, i = 0; at < input.length; i++) {
        const size = sizes[i % sizes.length];
        hash.update(input.subarray(at, at + size));
        at += size;
      }
      assert.equal(Streebog.hex(hash.digest()), whole, `Streebog-${bits} in pieces of ${sizes.join(', ')}`);
    }
  }
});

test('a Blob over several slices, with its progress', async () => {
  const input = crypto.randomBytes((9 << 20) + 17);
  const seen = [];
  const digest = await Streebog.digestBlob(256, new Blob([input]), (done, total) => seen.push([done, total]));
  assert.equal(Streebog.hex(digest), Streebog.hex(Streebog.digest(256, input)));
  assert.deepEqual(seen.map(([done]) => done), [4 << 20, 8 << 20, input.length]);
  assert.ok(seen.every(([, total]) => total === input.length));
});

test('misuse is refused, not answered wrongly', () => {
  for (const bits of [0, 128, 384, '256']) assert.throws(() => Streebog.create(bits), RangeError, `bits ${bits}`);
  const hash = Streebog.create(256);
  hash.digest();
  assert.throws(() => hash.update(new Uint8Array(1)), /after digest/);
  assert.throws(() => hash.digest(), /digest taken/);
});
