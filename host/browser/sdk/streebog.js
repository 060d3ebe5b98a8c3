// streebog.js — GOST R 34.11-2012 (Streebog), 256 and 512 bits, for pages that sign a file by
// its digest: the page hashes the file itself and hands Morvell only the digest.
//
//   const digest = Streebog.digest(256, bytes);              // Uint8Array(32)
//   const h = Streebog.create(512); h.update(a); h.update(b); h.digest();
//   await Streebog.digestBlob(256, file, (done, total) => …); // a File read in slices
//
// Digests are in the byte order OpenSSL's md_gost12_256 / md_gost12_512 print and CMS carries
// (the standard's hexadecimal numbers written the other way round). A plain script defines
// window.Streebog; under node, module.exports.
(() => {
  'use strict';

  // The substitution π of the standard.
  const PI = new Uint8Array([
    252, 238, 221, 17, 207, 110, 49, 22, 251, 196, 250, 218, 35, 197, 4, 77,
    233, 119, 240, 219, 147, 46, 153, 186, 23, 54, 241, 187, 20, 205, 95, 193,
    249, 24, 101, 90, 226, 92, 239, 33, 129, 28, 60, 66, 139, 1, 142, 79,
    5, 132, 2, 174, 227, 106, 143, 160, 6, 11, 237, 152, 127, 212, 211, 31,
    235, 52, 44, 81, 234, 200, 72, 171, 242, 42, 104, 162, 253, 58, 206, 204,
    181, 112, 14, 86, 8, 12, 118, 18, 191, 114, 19, 71, 156, 183, 93, 135,
    21, 161, 150, 41, 16, 123, 154, 199, 243, 145, 120, 111, 157, 158, 178, 177,
    50, 117, 25, 61, 255, 53, 138, 126, 109, 84, 198, 128, 195, 189, 13, 87,
    223, 245, 36, 169, 62, 168, 67, 201, 215, 121, 214, 246, 124, 34, 185, 3,
    224, 15, 236, 222, 122, 148, 176, 188, 220, 232, 40, 80, 78, 51, 10, 74,
    167, 151, 96, 115, 30, 0, 98, 68, 26, 184, 56, 130, 100, 159, 38, 65,
    173, 69, 70, 146, 39, 94, 85, 47, 140, 163, 165, 125, 105, 213, 149, 59,
    7, 88, 179, 64, 134, 172, 29, 247, 48, 55, 107, 228, 136, 217, 231, 137,
    225, 27, 131, 73, 76, 63, 248, 254, 141, 83, 170, 144, 202, 216, 133, 97,
    32, 113, 103, 164, 45, 43, 9, 91, 203, 155, 37, 208, 190, 229, 108, 82,
    89, 166, 116, 210, 230, 244, 180, 192, 209, 102, 175, 194, 57, 75, 99, 182,
  ]);

  // The rows of the matrix A of the linear transformation l, first row first.
  const A = [
    '8e20faa72ba0b470', '47107ddd9b505a38', 'ad08b0e0c3282d1c', 'd8045870ef14980e',
    '6c022c38f90a4c07', '3601161cf205268d', '1b8e0b0e798c13c8', '83478b07b2468764',
    'a011d380818e8f40', '5086e740ce47c920', '2843fd2067adea10', '14aff010bdd87508',
    '0ad97808d06cb404', '05e23c0468365a02', '8c711e02341b2d01', '46b60f011a83988e',
    '90dab52a387ae76f', '486dd4151c3dfdb9', '24b86a840e90f0d2', '125c354207487869',
    '092e94218d243cba', '8a174a9ec8121e5d', '4585254f64090fa0', 'accc9ca9328a8950',
    '9d4df05d5f661451', 'c0a878a0a1330aa6', '60543c50de970553', '302a1e286fc58ca7',
    '18150f14b9ec46dd', '0c84890ad27623e0', '0642ca05693b9f70', '0321658cba93c138',
    '86275df09ce8aaa8', '439da0784e745554', 'afc0503c273aa42a', 'd960281e9d1d5215',
    'e230140fc0802984', '71180a8960409a42', 'b60c05ca30204d21', '5b068c651810a89e',
    '456c34887a3805b9', 'ac361a443d1c8cd2', '561b0d22900e4669', '2b838811480723ba',
    '9bcf4486248d9f5d', 'c3e9224312c8c1a0', 'effa11af0964ee50', 'f97d86d98a327728',
    'e4fa2054a80b329c', '727d102a548b194e', '39b008152acb8227', '9258048415eb419d',
    '492c024284fbaec0', 'aa16012142f35760', '550b8e9e21f7a530', 'a48b474f9ef5dc18',
    '70a6a56e2440598e', '3853dc371220a247', '1ca76e95091051ad', '0edd37c48a08a6d8',
    '07e095624504536c', '8d70c431ac02a736', 'c83862965601dd1b', '641c314b2b8ee083',
  ];

  // The iteration constants C1…C12 as the standard writes them (most significant digit first).
  const C = [
    'b1085bda1ecadae9ebcb2f81c0657c1f2f6a76432e45d016714eb88d7585c4fc4b7ce09192676901a2422a08a460d31505767436cc744d23dd806559f2a64507',
    '6fa3b58aa99d2f1a4fe39d460f70b5d7f3feea720a232b9861d55e0f16b501319ab5176b12d699585cb561c2db0aa7ca55dda21bd7cbcd56e679047021b19bb7',
    'f574dcac2bce2fc70a39fc286a3d843506f15e5f529c1f8bf2ea7514b1297b7bd3e20fe490359eb1c1c93a376062db09c2b6f443867adb31991e96f50aba0ab2',
    'ef1fdfb3e81566d2f948e1a05d71e4dd488e857e335c3c7d9d721cad685e353fa9d72c82ed03d675d8b71333935203be3453eaa193e837f1220cbebc84e3d12e',
    '4bea6bacad4747999a3f410c6ca923637f151c1f1686104a359e35d7800fffbdbfcd1747253af5a3dfff00b723271a167a56a27ea9ea63f5601758fd7c6cfe57',
    'ae4faeae1d3ad3d96fa4c33b7a3039c02d66c4f95142a46c187f9ab49af08ec6cffaa6b71c9ab7b40af21f66c2bec6b6bf71c57236904f35fa68407a46647d6e',
    'f4c70e16eeaac5ec51ac86febf240954399ec6c7e6bf87c9d3473e33197a93c90992abc52d822c3706476983284a05043517454ca23c4af38886564d3a14d493',
    '9b1f5b424d93c9a703e7aa020c6e41414eb7f8719c36de1e89b4443b4ddbc49af4892bcb929b069069d18d2bd1a5c42f36acc2355951a8d9a47f0dd4bf02e71e',
    '378f5a541631229b944c9ad8ec165fde3a7d3a1b258942243cd955b7e00d0984800a440bdbb2ceb17b2b8a9aa6079c540e38dc92cb1f2a607261445183235adb',
    'abbedea680056f52382ae548b2e4f3f38941e71cff8a78db1fffe18a1b3361039fe76702af69334b7a1e6c303b7652f43698fad1153bb6c374b4c7fb98459ced',
    '7bcd9ed0efc889fb3002c6cd635afe94d8fa6bbbebab07612001802114846679' +
      '8a1d71efea48b9caefbacd1d7d476e98dea2594ac06fd85d6bcaa4cd81f32d1b',
    '378ee767f11631bad21380b00449b17acda43c32bcdf1d77f82012d430219f9b5d80ef9d1891cc86e71da4aa88e12852faf417d5d9b21b9948bc924af11bd720',
  ];

  // A 512-bit vector is 16 32-bit words, least significant first: word 2k is the low half of
  // the k-th 64-bit lane, the byte order of the message itself.
  function wordsOfHex(hex) {
    const words = new Uint32Array(16);
    for (let i = 0; i < 16; i++) words[i] = parseInt(hex.slice(128 - 8 * (i + 1), 128 - 8 * i), 16) >>> 0;
    return words;
  }
  const ITERATION = C.map(wordsOfHex);

  // One table of S, P and L together: lane k of LPS(x) is the XOR over p of TABLE[p][byte k of
  // lane p], each entry two words (low, high). Byte p of a lane holds bits 8p…8p+7, which l
  // multiplies by rows 63-8p-t of A (bit t of the byte).
  const TABLE = new Uint32Array(8 * 256 * 2);
  {
    const rows = A.map((h) => [parseInt(h.slice(8), 16) >>> 0, parseInt(h.slice(0, 8), 16) >>> 0]);
    for (let p = 0; p < 8; p++) {
      for (let b = 0; b < 256; b++) {
        const s = PI[b];
        let lo = 0;
        let hi = 0;
        for (let t = 0; t < 8; t++) {
          if ((s >>> t) & 1) {
            const row = rows[63 - 8 * p - t];
            lo ^= row[0];
            hi ^= row[1];
          }
        }
        TABLE[(p * 256 + b) * 2] = lo >>> 0;
        TABLE[(p * 256 + b) * 2 + 1] = hi >>> 0;
      }
    }
  }

  // out = LPS(x ⊕ y); out may be x or y.
  const scratch = new Uint32Array(16);
  function lpsXor(x, y, out) {
    for (let i = 0; i < 16; i++) scratch[i] = x[i] ^ y[i];
    for (let k = 0; k < 8; k++) {
      const word = k < 4 ? 0 : 1;
      const shift = 8 * (k & 3);
      let lo = 0;
      let hi = 0;
      for (let p = 0; p < 8; p++) {
        const b = (scratch[2 * p + word] >>> shift) & 255;
        const at = (p * 256 + b) * 2;
        lo ^= TABLE[at];
        hi ^= TABLE[at + 1];
      }
      out[2 * k] = lo;
      out[2 * k + 1] = hi;
    }
  }

  const ZERO = new Uint32Array(16);
  const key = new Uint32Array(16);
  const state = new Uint32Array(16);

  // h = g_N(h, m) = E(LPS(h ⊕ N), m) ⊕ h ⊕ m.
  function compress(h, n, m) {
    lpsXor(h, n, key);
    state.set(m);
    for (let i = 0; i < 12; i++) {
      lpsXor(state, key, state);
      lpsXor(key, ITERATION[i], key);
    }
    for (let i = 0; i < 16; i++) h[i] ^= state[i] ^ key[i] ^ m[i];
  }

  // a = a + b mod 2^512.
  function add(a, b) {
    let carry = 0;
    for (let i = 0; i < 16; i++) {
      const sum = a[i] + b[i] + carry;
      a[i] = sum >>> 0;
      carry = sum > 0xffffffff ? 1 : 0;
    }
  }

  function addSmall(a, value) {
    let carry = value;
    for (let i = 0; i < 16 && carry; i++) {
      const sum = a[i] + carry;
      a[i] = sum >>> 0;
      carry = sum > 0xffffffff ? 1 : 0;
    }
  }

  class Hash {
    constructor(bits) {
      if (bits !== 256 && bits !== 512) throw new RangeError('Streebog: the digest is 256 or 512 bits');
      this.bits = bits;
      this.h = new Uint32Array(16).fill(bits === 256 ? 0x01010101 : 0);
      this.n = new Uint32Array(16);
      this.sigma = new Uint32Array(16);
      this.block = new Uint8Array(64);
      this.words = new Uint32Array(16);
      this.filled = 0;
      this.done = false;
    }

    processBlock(bytes, at) {
      const m = this.words;
      for (let i = 0; i < 16; i++) {
        const j = at + 4 * i;
        m[i] = (bytes[j] | (bytes[j + 1] << 8) | (bytes[j + 2] << 16) | (bytes[j + 3] << 24)) >>> 0;
      }
      compress(this.h, this.n, m);
      addSmall(this.n, 512);
      add(this.sigma, m);
    }

    update(data) {
      if (this.done) throw new Error('Streebog: update after digest');
      const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
      let at = 0;
      if (this.filled > 0) {
        const take = Math.min(64 - this.filled, bytes.length);
        this.block.set(bytes.subarray(0, take), this.filled);
        this.filled += take;
        at = take;
        if (this.filled < 64) return this;
        this.processBlock(this.block, 0);
        this.filled = 0;
      }
      for (; at + 64 <= bytes.length; at += 64) this.processBlock(bytes, at);
      if (at < bytes.length) {
        this.block.set(bytes.subarray(at));
        this.filled = bytes.length - at;
      }
      return this;
    }

    // The digest; the hash takes nothing more afterwards.
    digest() {
      if (this.done) throw new Error('Streebog: digest taken already');
      this.done = true;
      const last = new Uint8Array(64);
      last.set(this.block.subarray(0, this.filled));
      last[this.filled] = 1;
      const m = this.words;
      for (let i = 0; i < 16; i++) {
        m[i] = (last[4 * i] | (last[4 * i + 1] << 8) | (last[4 * i + 2] << 16) | (last[4 * i + 3] << 24)) >>> 0;
      }
      compress(this.h, this.n, m);
      addSmall(this.n, 8 * this.filled);
      add(this.sigma, m);
      compress(this.h, ZERO, this.n);
      compress(this.h, ZERO, this.sigma);
      const out = new Uint8Array(64);
      for (let i = 0; i < 16; i++) {
        out[4 * i] = this.h[i] & 255;
        out[4 * i + 1] = (this.h[i] >>> 8) & 255;
        out[4 * i + 2] = (this.h[i] >>> 16) & 255;
        out[4 * i + 3] = this.h[i] >>> 24;
      }
      this.block.fill(0);
      return this.bits === 512 ? out : out.slice(32);
    }
  }

  function create(bits) {
    return new Hash(bits);
  }

  function digest(bits, bytes) {
    return new Hash(bits).update(bytes).digest();
  }

  // A File or Blob read in slices of a few MiB, so that a large file is never whole in memory;
  // `progress(done, total)` after each slice.
  async function digestBlob(bits, blob, progress) {
    const hash = new Hash(bits);
    const slice = 4 << 20;
    for (let at = 0; at < blob.size; at += slice) {
      hash.update(new Uint8Array(await blob.slice(at, at + slice).arrayBuffer()));
      if (typeof progress === 'function') progress(Math.min(at + slice, blob.size), blob.size);
    }
    return hash.digest();
  }

  function hex(bytes) {
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  const api = Object.freeze({ create, digest, digestBlob, hex });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else if (typeof window === 'object' && !window.Streebog) {
    Object.defineProperty(window, 'Streebog', { value: api, enumerable: false, writable: false, configurable: false });
  }
})();
