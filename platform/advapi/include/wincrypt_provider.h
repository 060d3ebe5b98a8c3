// wincrypt_provider.h — the provider functions of advapi32 (CryptAcquireContextW …) and their
// types. Included by wincrypt.h; the provider module interface is in cryptprov.h.
//
// Providers are registered under
//   HKLM\SOFTWARE\Microsoft\Cryptography\Defaults\Provider\<name>   REG_DWORD "Type",
//                                                                     REG_SZ "Image Path"
//   HKLM\SOFTWARE\Microsoft\Cryptography\Defaults\Provider Types\Type %03u   REG_SZ "Name"
// (the default provider of a type). A provider is a module loaded from its "Image Path"; see
// cryptprov.h for what it exports and how its signature resource is checked.
//
// Handles (HCRYPTPROV, HCRYPTKEY, HCRYPTHASH) are advapi's own: a stale or forged one fails
// with NTE_BAD_UID / NTE_BAD_KEY / NTE_BAD_HASH (0 gives ERROR_INVALID_HANDLE), never a
// crash. Every function returns FALSE and sets the last error on failure.
//
// Variable-size outputs (pbData, pdwDataLen): pbData NULL asks for the size only (TRUE, the
// size in *pdwDataLen); a buffer too small gives ERROR_MORE_DATA with the size needed.
//
// Byte orders, as the platform keeps them:
//   - HP_HASHVAL of CALG_GR3411: the 32 digest bytes exactly as `openssl dgst -md_gost94`
//     prints them (not reversed).
//   - Signatures (CryptSignHashW output, CryptVerifySignatureW input): 64 bytes, the byte
//     reversal of the wire form s‖r (each 32 bytes big-endian), i.e. LE(r)‖LE(s). Whoever puts
//     a signature into a certificate, request or CMS message reverses it once on the way out,
//     and once on the way in.
//
// PUBLICKEYBLOB of a GOST R 34.10-2001 key (CryptExportKey / CryptImportKey):
//   offset 0   BLOBHEADER     bType PUBLICKEYBLOB (6), bVersion CUR_BLOB_VERSION (2),
//                             reserved 0, aiKeyAlg CALG_GR3410EL (signature key) or
//                             CALG_DH_EL_SF (exchange key)
//   offset 8   DWORD magic    GR3410_2001_PUBLICKEY_MAGIC, little-endian
//   offset 12  DWORD bitlen   512, little-endian
//   offset 16  the DER of GostR3410-2001-PublicKeyParameters:
//                SEQUENCE { publicKeyParamSet OID (1.2.643.2.2.35.x / 36.x),
//                           digestParamSet OID (1.2.643.2.2.30.1),
//                           encryptionParamSet OID OPTIONAL }
//   then       64 bytes       LE(x) ‖ LE(y) — the content of the SubjectPublicKeyInfo's
//                             OCTET STRING, so the SPKI is built from the parameters and these
//                             bytes without any reordering.
// Import checks the structure strictly (no trailing bytes), the parameter set (test, A, B, C,
// XchA, XchB), that both coordinates are below p and that the point lies on the curve; a
// failure is NTE_BAD_DATA (structure) or NTE_BAD_PUBLIC_KEY (the point). aiKeyAlg may also be
// CALG_DH_EL_EPHEM (what an ephemeral key exports); an imported key re-exports byte for byte.
//
// PRIVATEKEYBLOB (CryptImportKey only, into a container; private keys are never exported):
//   offset 0   BLOBHEADER     bType PRIVATEKEYBLOB (7), bVersion 2, reserved 0, aiKeyAlg
//                             CALG_DH_EL_SF (becomes AT_KEYEXCHANGE) or CALG_GR3410EL
//                             (AT_SIGNATURE)
//   offset 8   DWORD magic    GR3410_2001_PRIVATEKEY_MAGIC ("MAG2"), little-endian
//   offset 12  DWORD bitlen   512
//   offset 16  the DER GostR3410-2001-PublicKeyParameters (CryptoPro-A or XchA)
//   then       32 bytes       LE(d), 0 < d < q — as the privateKey of a PKCS#8 file
//
// ---- Key agreement and content encryption (GOST R 34.10-2001 VKO, GOST 28147-89) ----------
// Session key: CryptGenKey(hProv, CALG_G28147, CRYPT_EXPORTABLE, &hKey) in any context, a
// random 256-bit key. KP_IV (8 bytes, random at creation), KP_CIPHEROID (the S-box parameter
// set, a NUL-terminated narrow dotted OID: 1.2.643.2.2.31.0 … 31.4 or 1.2.643.7.1.2.5.1.1;
// default 1.2.643.2.2.31.1), KP_MODE (CRYPT_MODE_CFB only). CryptEncrypt / CryptDecrypt
// (hKey, 0 or a hash of the plaintext, Final, 0, data, &len, buflen): 64-bit CFB, with
// CryptoPro key meshing after every 1024 bytes for every set but 31.0; no padding (the output
// is as long as the input). A stream runs across calls — the register, the partial block and
// the meshing state carry over — until a call with Final, after which the next call starts again
// from KP_IV and the original key. Setting KP_IV, KP_CIPHEROID or KP_MODE ends a stream in
// progress; a call in the other direction in mid-stream fails with NTE_BAD_KEY_STATE. A size
// query (pbData NULL) changes nothing; to end a stream with no more data, pass Final with a
// buffer and a length of 0.
//
// Ephemeral key: CryptGenKey(hProv, CALG_DH_EL_EPHEM, 0, &hKey) in any context. Its key pair is
// made on first use (PUBLICKEYBLOB export, or use as hPubKey below) on the parameter set of
// KP_DHOID (narrow dotted OID of publicKeyParamSet, default 1.2.643.2.2.36.0 XchA): set
// KP_DHOID to the recipient's parameter set before that first use (afterwards
// NTE_BAD_KEY_STATE). It lives as long as the handle and is never stored.
//
// Agreement key (the KEK side of VKO GOST R 34.10-2001, RFC 4357 5.2):
// CryptImportKey(hProv, peer PUBLICKEYBLOB, hPubKey, 0, &hAgree) where hPubKey is our private
// key in the same context — the container's AT_KEYEXCHANGE key or an ephemeral key — and the
// peer's key lies on the same curve (else NTE_BAD_PUBLIC_KEY; a signature key is NTE_BAD_KEY).
// Its KP_ALGID is CALG_PRO_EXPORT (CryptoPro key wrap, RFC 4357 6.3, with K(UKM)) and may be set
// to CALG_SIMPLE_EXPORT (GOST 28147-89 key wrap, 6.1); KP_CIPHEROID is the wrap's S-box
// (default 31.1); KP_UKM is the 8-byte UKM (read little-endian; zero is refused with
// NTE_BAD_DATA), random on first need unless set. The KEK = GOSTR3411-94-CryptoPro(LE(x) ‖
// LE(y) of (UKM·d mod q)·Q) never leaves the provider.
//
// SIMPLEBLOB (a session key wrapped under an agreement key):
//   CryptExportKey(hSession, hAgree, SIMPLEBLOB, 0, …) wraps with the agreement key's
//   algorithm, S-box and UKM (the session key must be CRYPT_EXPORTABLE, else
//   NTE_BAD_KEY_STATE). CryptImportKey(hProv, blob, len, hAgree, 0 or CRYPT_EXPORTABLE, &hKey)
//   unwraps with the blob's own algorithm, UKM and S-box (the agreement key's settings do not
//   matter) and gives a session key with the blob's content S-box and a random KP_IV (set the
//   message's). A MAC that does not match fails with NTE_BAD_SIGNATURE and gives no key;
//   a malformed blob is NTE_BAD_DATA.
//   offset 0   BLOBHEADER     bType SIMPLEBLOB (1), bVersion 2, reserved 0, aiKeyAlg CALG_G28147
//   offset 8   DWORD magic    G28147_SIMPLEBLOB_MAGIC ("GKW1"), little-endian
//   offset 12  ALG_ID         the wrap: CALG_PRO_EXPORT or CALG_SIMPLE_EXPORT
//   offset 16  8 bytes        UKM                 → GostR3410-TransportParameters.ukm
//   offset 24  32 bytes       CEK_ENC             → Gost28147-89-EncryptedKey.encryptedKey
//   offset 56  4 bytes        CEK_MAC             → Gost28147-89-EncryptedKey.macKey
//   offset 60  DER OID        the wrap's S-box    →
//   GostR3410-TransportParameters.encryptionParamSet then       DER OID        the content S-box →
//   Gost28147-89-Parameters.encryptionParamSet (each OID in full DER, 06 len content; nothing may
//   follow). A KTRI sender exports its ephemeral key's PUBLICKEYBLOB for ephemeralPublicKey; its IV
//   is the session key's KP_IV.
//
// PLAINTEXTKEYBLOB is refused both ways (NTE_BAD_KEY_STATE on export, NTE_BAD_TYPE on
// import): key material leaves the provider only wrapped.
//
// ---- GOST R 34.10-2012 keys and GOST R 34.11-2012 hashes, beside the 2001 ones ---------------
// Key pairs: CryptGenKey(hProv, Algid, (bits << 16) | flags). The key spec follows the
// algorithm: AT_SIGNATURE for CALG_GR3410EL / CALG_GR3410_12_256 / CALG_GR3410_12_512,
// AT_KEYEXCHANGE for CALG_DH_EL_SF / CALG_DH_GR3410_12_256_SF / CALG_DH_GR3410_12_512_SF.
//   Algid                                   bits       the pair          default set
//   AT_SIGNATURE (2), CALG_GR3410EL         as today   2001              CryptoPro-A 35.1
//   AT_KEYEXCHANGE (1), CALG_DH_EL_SF       as today   2001              XchA 36.0
//   CALG_GR3410_12_256                      0 or 256   2012, 256-bit     CryptoPro-A 35.1
//   CALG_DH_GR3410_12_256_SF                0 or 256   2012, 256-bit     XchA 36.0
//   CALG_GR3410_12_256, CALG_DH_…_256_SF    512        2012, 512-bit     TC26-512-A
//   CALG_GR3410_12_512, CALG_DH_…_512_SF    0 or 512   2012, 512-bit     TC26-512-A
// (2012's bits are the private key's, as its names say.) Any other length of a 2012 algorithm
// is NTE_BAD_FLAGS. PP_KEY_PARAMSET on the context (a NUL-terminated narrow dotted OID) chooses
// the parameter set of the context's later key pairs instead of the default; one that does
// not fit the pair (a 512-bit set for a 256-bit key, a TC26 set for a 2001 key) fails that
// CryptGenKey with NTE_BAD_ALGID. Sets: 2001 — 35.1, 35.2, 35.3, 36.0, 36.1; 2012-256 — those
// and TC26-256 A–D 1.2.643.7.1.2.1.1.1–4; 2012-512 — TC26-512 A–C 1.2.643.7.1.2.1.2.1–3.
// KP_ALGID of a key pair gives its algorithm (a 512-bit pair made with CALG_GR3410_12_256
// reports CALG_GR3410_12_512), KP_KEYLEN its public key's bits (512, or 1024 for a 512-bit
// key), KP_DHOID its set.
//
// Hashes: CALG_GR3411_2012_256 / CALG_GR3411_2012_512, Streebog; HP_HASHVAL gives 32 / 64
// bytes exactly as `openssl dgst -md_gost12_256 / -md_gost12_512` print them. A signature
// takes the hash that fits its key — GOST R 34.11-94 for a 2001 key, Streebog-256 for a
// 256-bit 2012 key, Streebog-512 for a 512-bit one; any other is NTE_BAD_ALGID, signing and
// verifying alike. Signatures are 64 / 128 bytes, LE(r) ‖ LE(s) as for 2001 (the reversal of
// the wire s ‖ r), e = LE(digest) mod q (0 → 1).
//
// PUBLICKEYBLOB of a 2012 key: the 2001 layout with aiKeyAlg one of the 2012 key algorithms
// (CALG_DH_GR3410_12_256_EPHEM / _512_EPHEM for ephemeral keys), magic
// GR3410_2001_PUBLICKEY_MAGIC, bitlen 512 (256-bit key) or 1024 (512-bit key), the DER
// GostR3410-2012-PublicKeyParameters
//   SEQUENCE { publicKeyParamSet OID, digestParamSet OID OPTIONAL }
// written as RFC 9215 gives it (digestParamSet 1.2.643.7.1.1.2.2 for the CryptoPro sets A, B,
// C, XchA, XchB; 1.2.643.7.1.1.2.3 for TC26-512 A and B; absent for TC26-256 A–D and
// TC26-512-C) and read present or absent (a digest that does not fit the key's size is
// NTE_BAD_DATA), then 64 / 128 bytes LE(x) ‖ LE(y). Import checks the set, the coordinates and
// the curve as for 2001. The SPKI's parameters are exactly that DER; its key OID is
// 1.2.643.7.1.1.1.1 (256) / 1.2.643.7.1.1.1.2 (512).
// PRIVATEKEYBLOB of a 2012 key: the 2001 layout with aiKeyAlg CALG_GR3410_12_256 /
// CALG_GR3410_12_512 (AT_SIGNATURE) or CALG_DH_GR3410_12_256_SF / _512_SF (AT_KEYEXCHANGE),
// bitlen 512 / 1024, the GostR3410-2012-PublicKeyParameters of any 2012 set of that size, then
// 32 / 64 bytes LE(d) — so a PKCS#8 key of OpenSSL's on any set can be put into a container.
//
// Key agreement with 2012 keys: ephemeral keys CALG_DH_GR3410_12_256_EPHEM /
// CALG_DH_GR3410_12_512_EPHEM (KP_DHOID as for 2001; default XchA / TC26-512-A); an agreement
// key from CryptImportKey(peer 2012 PUBLICKEYBLOB, hPubKey = our 2012 key of the same size and
// curve). Its KEK is VKO GOST R 34.10-2012 with Streebog-256 (RFC 7836 4.3.1, the cofactor
// applied), for 512-bit keys too. KP_ALGID is CALG_PRO12_EXPORT (the CryptoPro key wrap under
// that KEK; CALG_PRO_EXPORT is taken as the same), KP_CIPHEROID defaults to 1.2.643.7.1.2.5.1.1
// (TC26-Z), KP_UKM is 8 bytes. SIMPLEBLOB as for 2001, offset 12 CALG_PRO12_EXPORT.
//
// KExp15 with KEG (the kuznyechik-kexp15 / magma-kexp15 key transport of 2012 keys): an
// agreement key of two 2012 keys whose KP_ALGID is set to CALG_KEXP_2015_K / CALG_KEXP_2015_M
// derives K_Exp_MAC ‖ K_Exp_ENC = KEG(d, Q, h) (R 1323565.1.020-2018); its KP_UKM is then the
// 32-byte h (set KP_ALGID first). A KEXP15 SIMPLEBLOB imported under it gives a content key:
//   offset 0   BLOBHEADER     bType SIMPLEBLOB, bVersion 2, reserved 0, aiKeyAlg
//                             CALG_GR3412_2015_K (Kuznyechik) / CALG_GR3412_2015_M (Magma)
//   offset 8   DWORD magic    GR3412_KEXP15_MAGIC ("KEX1"), little-endian
//   offset 12  ALG_ID         CALG_KEXP_2015_K / CALG_KEXP_2015_M, the same cipher
//   offset 16  32 bytes       h, the transport's UKM (the agreement's own KP_UKM is not used)
//   offset 48  the KExp15 output (KImp15's input): 48 bytes for Kuznyechik, 40 for Magma, with
//              IV = h[24 .. 24 + half a block); nothing may follow.
// A MAC that does not hold is NTE_BAD_SIGNATURE and gives no key. Such keys are not exported.
// Content keys CALG_GR3412_2015_K / _M: KP_IV is the content parameters' ukm, IV ‖ seed (16
// bytes for Kuznyechik, 12 for Magma); KP_MODE CRYPT_MODE_CTR_ACPKM (CTR-ACPKM with the
// sections envelopes use: 256 KiB Kuznyechik, 8 KiB Magma) or CRYPT_MODE_CTR_ACPKM_OMAC (the
// -omac form: K_enc ‖ K_mac = KDF_TREE_GOSTR3411_2012_256(K, "kdf tree", seed), CTR-ACPKM under
// K_enc, OMAC under K_mac over the plaintext). CryptEncrypt / CryptDecrypt stream as for GOST
// 28147-89; after the Final call of an OMAC stream CryptGetKeyParam(KP_CMS_MAC) gives the MAC
// encrypted by the stream's next block — what the envelope's unprotected attribute
// 1.2.643.7.1.0.6.1.1 carries (16 / 8 bytes).
#pragma once

#include "windows.h"

typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTKEY;
typedef ULONG_PTR HCRYPTHASH;
typedef ULONG_PTR HCRYPTPROV_LEGACY;
typedef ULONG_PTR HCRYPTPROV_OR_NCRYPT_KEY_HANDLE;
typedef unsigned int ALG_ID;

// Provider types.
#define PROV_RSA_FULL 1
#define PROV_RSA_SIG 2
#define PROV_GOST_94_DH 71
#define PROV_GOST_2001_DH 75

// Key specifications.
#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2

// ---- Algorithm identifiers -------------------------------------------------------------------
#define ALG_CLASS_ANY 0
#define ALG_CLASS_SIGNATURE (1 << 13)
#define ALG_CLASS_MSG_ENCRYPT (2 << 13)
#define ALG_CLASS_DATA_ENCRYPT (3 << 13)
#define ALG_CLASS_HASH (4 << 13)
#define ALG_CLASS_KEY_EXCHANGE (5 << 13)
#define GET_ALG_CLASS(x) ((x) & (7 << 13))

#define CALG_MD5 0x00008003
#define CALG_SHA1 0x00008004
#define CALG_SHA 0x00008004
#define CALG_SHA_256 0x0000800c
#define CALG_RSA_SIGN 0x00002400
#define CALG_RSA_KEYX 0x0000a400
// GOST algorithms of provider type 75.
#define CALG_GR3411 0x0000801e         // GOST R 34.11-94 hash, CryptoPro parameters
#define CALG_G28147_MAC 0x0000801f     // GOST 28147-89 MAC (not provided)
#define CALG_G28147 0x0000661e         // GOST 28147-89 session key
#define CALG_PRO_EXPORT 0x0000661f     // CryptoPro key wrap (RFC 4357 6.3)
#define CALG_SIMPLE_EXPORT 0x00006620  // GOST 28147-89 key wrap without diversification (6.1)
#define CALG_GR3410EL 0x00002e23       // GOST R 34.10-2001 signature key
#define CALG_DH_EL_SF 0x0000aa24       // GOST R 34.10-2001 exchange key (VKO)
#define CALG_DH_EL_EPHEM 0x0000aa25    // ephemeral exchange key
// GOST R 34.10-2012 / R 34.11-2012 (see above).
#define CALG_GR3411_2012_256 0x00008021         // Streebog-256
#define CALG_GR3411_2012_512 0x00008022         // Streebog-512
#define CALG_GR3410_12_256 0x00002e49           // 256-bit signature key
#define CALG_GR3410_12_512 0x00002e3d           // 512-bit signature key
#define CALG_DH_GR3410_12_256_SF 0x0000aa46     // 256-bit exchange key
#define CALG_DH_GR3410_12_512_SF 0x0000aa42     // 512-bit exchange key
#define CALG_DH_GR3410_12_256_EPHEM 0x0000aa47  // 256-bit ephemeral key
#define CALG_DH_GR3410_12_512_EPHEM 0x0000aa43  // 512-bit ephemeral key
#define CALG_PRO12_EXPORT 0x00006621            // CryptoPro key wrap under a VKO 2012 KEK
#define CALG_KEXP_2015_M 0x00006624             // KExp15 with Magma, KEG
#define CALG_KEXP_2015_K 0x00006625             // KExp15 with Kuznyechik, KEG
#define CALG_GR3412_2015_M 0x00006630           // Magma content key
#define CALG_GR3412_2015_K 0x00006631           // Kuznyechik content key

// ---- CryptAcquireContextW flags ----------------------------------------------------------------
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u
#define CRYPT_MACHINE_KEYSET 0x00000020u
#define CRYPT_SILENT 0x00000040u

// ---- CryptGenKey flags (low 16 bits; the key length in bits goes in the high 16) --------------
#define CRYPT_EXPORTABLE 0x00000001u
#define CRYPT_USER_PROTECTED 0x00000002u
#define CRYPT_CREATE_SALT 0x00000004u
#define CRYPT_UPDATE_KEY 0x00000008u
#define CRYPT_NO_SALT 0x00000010u
#define CRYPT_PREGEN 0x00000040u
#define CRYPT_ARCHIVABLE 0x00004000u

// ---- CryptGetProvParam ----------------------------------------------------------------------
#define PP_ENUMALGS 1
#define PP_ENUMCONTAINERS 2
#define PP_IMPTYPE 3
#define PP_NAME 4
#define PP_VERSION 5
#define PP_CONTAINER 6
#define PP_PROVTYPE 16
#define PP_UNIQUE_CONTAINER 36
#define PP_KEYSPEC 39
// dwFlags of PP_ENUMCONTAINERS / PP_ENUMALGS.
#define CRYPT_FIRST 1
#define CRYPT_NEXT 2
// CryptSetProvParam: the PIN of the context's container, a NUL-terminated UTF-8 string (one
// PIN covers both keys of a container, so the two are the same).
#define PP_KEYEXCHANGE_PIN 32
#define PP_SIGNATURE_PIN 33
// This platform's, on a container context (see "Keys protected by a PIN" below).
#define PP_CONTAINER_PIN_STATE 0x80000001   // CryptGetProvParam: CONTAINER_PIN_STATE
#define PP_CONTAINER_CHANGE_PIN 0x80000002  // CryptSetProvParam: CONTAINER_PIN_CHANGE
#define PP_CONTAINER_UNLOCK 0x80000003      // CryptSetProvParam: the PIN, NUL-terminated UTF-8
#define PP_KEY_PARAMSET 0x80000004          // CryptSetProvParam: the set of later key pairs
// PP_IMPTYPE values.
#define CRYPT_IMPL_HARDWARE 1
#define CRYPT_IMPL_SOFTWARE 2
#define CRYPT_IMPL_MIXED 3

// ---- CryptGetKeyParam / CryptSetKeyParam ----------------------------------------------------
#define KP_IV 1
#define KP_PADDING 3
#define KP_MODE 4
#define KP_PERMISSIONS 6
#define KP_ALGID 7
#define KP_BLOCKLEN 8
#define KP_KEYLEN 9
#define KP_CERTIFICATE 26
#define KP_HASHOID 103         // (not provided)
#define KP_CIPHEROID 104       // narrow dotted OID of the GOST 28147-89 parameter set
#define KP_DHOID 106           // narrow dotted OID of the GOST R 34.10-2001 parameter set
#define KP_UKM 0x80000001      // this platform's: the UKM of an agreement key (8 bytes; 32 for KEG)
#define KP_CMS_MAC 0x80000002  // this platform's: an OMAC stream's encrypted MAC, after Final
// KP_MODE values.
#define CRYPT_MODE_CBC 1
#define CRYPT_MODE_ECB 2
#define CRYPT_MODE_OFB 3
#define CRYPT_MODE_CFB 4
#define CRYPT_MODE_CTR_ACPKM 0x80000001       // this platform's (2015 content keys)
#define CRYPT_MODE_CTR_ACPKM_OMAC 0x80000002  // the same, with the -omac form's MAC

// ---- CryptGetHashParam / CryptSetHashParam --------------------------------------------------
#define HP_ALGID 0x0001
#define HP_HASHVAL 0x0002
#define HP_HASHSIZE 0x0004

// ---- Key blobs ------------------------------------------------------------------------------
#define SIMPLEBLOB 0x1
#define PUBLICKEYBLOB 0x6
#define PRIVATEKEYBLOB 0x7
#define PLAINTEXTKEYBLOB 0x8
#define CUR_BLOB_VERSION 2
// "MAG1" little-endian: the magic of a GOST R 34.10-2001 PUBLICKEYBLOB (layout above).
#define GR3410_2001_PUBLICKEY_MAGIC 0x3147414Du
// "MAG2": a GOST R 34.10-2001 PRIVATEKEYBLOB; "GKW1": a wrapped GOST 28147-89 key (above).
#define GR3410_2001_PRIVATEKEY_MAGIC 0x3247414Du
#define G28147_SIMPLEBLOB_MAGIC 0x31574B47u
#define GR3412_KEXP15_MAGIC 0x3158454Bu  // "KEX1": a key under KExp15 (above)

// ---- Keys protected by a PIN --------------------------------------------------------------
// A container may hold its private keys under one PIN. The provider asks the host's UI backend
// (PLATFORM_UI_BACKEND::AskPin, platform_host.h) for it: PLATFORM_PIN_NEW when the first key
// pair of a container is made (CryptGenKey, or a PRIVATEKEYBLOB import; an empty answer, no
// backend or no AskPin: no PIN), PLATFORM_PIN_UNLOCK when a protected private key is used
// (CryptSignHashW, CryptImportKey of an agreement key, a second key pair of the container).
// A CRYPT_SILENT context never asks: it is as if there were no backend.
// A PIN is at most PLATFORM_PIN_MAX bytes of UTF-8. Once a PIN is right, the context keeps the
// key it opens (in wiped memory) until it is released; a new context asks again.
// A wrong PIN is counted in keys.db before it is tried; CONTAINER_PIN_TRIES wrong PINs in a
// row lock the container (a right one resets the count). Failures:
//   SCARD_W_WRONG_CHV          the PIN was wrong (one answer per operation)
//   SCARD_W_CHV_BLOCKED        the container is locked: nothing is asked until it is unlocked
//   SCARD_W_CANCELLED_BY_USER  the user cancelled, or there is nobody to ask
//   NTE_BAD_KEYSET             a wrapped key that does not open under the right PIN (the file
//                              was altered: a wrapped key is bound to its container, key spec
//                              and public key)
// PP_KEYEXCHANGE_PIN / PP_SIGNATURE_PIN give the PIN in advance: the next operation that needs
// it uses it instead of asking (checked and counted then; a wrong one is dropped). Before the
// first key pair it is the new key's PIN.
// At rest a protected key is AES-256-GCM under the first 32 bytes of Argon2id(PIN, a random
// 16-byte salt per container; t = 8, m = 64 MiB, p = 1, 64 bytes out); the other 32 bytes
// check the PIN. Private keys leave the provider in no form, wrapped or not.
#define CONTAINER_PIN_TRIES 10
// PP_CONTAINER_PIN_STATE: the container's protection. dwTriesLeft: wrong PINs left before the
// lock (CONTAINER_PIN_TRIES without a PIN, 0 when locked).
#define CONTAINER_PIN_NONE 0
#define CONTAINER_PIN_SET 1
#define CONTAINER_PIN_LOCKED 2
struct CONTAINER_PIN_STATE {
    DWORD dwState;  // CONTAINER_PIN_NONE / _SET / _LOCKED
    DWORD dwTriesLeft;
};
// PP_CONTAINER_CHANGE_PIN: sets, changes or (pszNewPin NULL or "") removes the PIN, rewrapping
// both keys in one transaction. pszCurrentPin is checked (and counted) when the container has a
// PIN; NULL takes the PIN this context already has (given or asked before), else asks. A
// locked container must be unlocked first (SCARD_W_CHV_BLOCKED).
struct CONTAINER_PIN_CHANGE {
    LPCSTR pszCurrentPin;
    LPCSTR pszNewPin;
};
// PP_CONTAINER_UNLOCK: with the right PIN, clears the count of wrong PINs and so the lock
// (SCARD_W_WRONG_CHV otherwise); TRUE for a container without a PIN.

struct PUBLICKEYSTRUC {
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
};
typedef PUBLICKEYSTRUC BLOBHEADER;

extern "C" {

// ---- Providers ------------------------------------------------------------------------------
// CryptEnumProvidersW: the dwIndex-th registered provider, in the registry's enumeration order.
// pszProvName NULL asks only for the size of the name (bytes with the terminator; the "Type"
// value is not read). FALSE + ERROR_NO_MORE_ITEMS past the end; NTE_PROV_TYPE_ENTRY_BAD when the
// full call finds no readable DWORD "Type"; ERROR_MORE_DATA (size set) when the buffer is too
// small; ERROR_INVALID_PARAMETER (pdwReserved not NULL, pcbProvName NULL), NTE_BAD_FLAGS.
BOOL WINAPI CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags,
                                DWORD* pdwProvType, LPWSTR pszProvName, DWORD* pcbProvName);

// CryptGetDefaultProviderW: the name of the default provider of dwProvType (flags
// CRYPT_MACHINE_DEFAULT or CRYPT_USER_DEFAULT; both read the machine's entry). FALSE +
// NTE_PROV_TYPE_NOT_DEF when none is set, ERROR_MORE_DATA, ERROR_INVALID_PARAMETER.
#define CRYPT_MACHINE_DEFAULT 0x00000001
#define CRYPT_USER_DEFAULT 0x00000002
BOOL WINAPI CryptGetDefaultProviderW(DWORD dwProvType, DWORD* pdwReserved, DWORD dwFlags,
                                     LPWSTR pszProvName, DWORD* pcbProvName);

// CryptAcquireContextW: a context of the provider pszProvider (NULL or "": the default of
// dwProvType) on container pszContainer. dwFlags: 0 (open an existing container),
// CRYPT_NEWKEYSET, CRYPT_DELETEKEYSET (deletes; *phProv is set to 0), CRYPT_VERIFYCONTEXT (no
// container), each optionally with CRYPT_SILENT. FALSE + NTE_BAD_FLAGS (unknown or
// conflicting flags), NTE_BAD_PROV_TYPE (type 0), NTE_PROV_TYPE_NOT_DEF (no default of the
// type), NTE_KEYSET_NOT_DEF (provider not registered, or the container is absent),
// NTE_PROV_TYPE_ENTRY_BAD (registration without Type / Image Path), NTE_PROV_TYPE_NO_MATCH,
// NTE_PROV_DLL_NOT_FOUND (module cannot be loaded), NTE_PROVIDER_DLL_FAIL (no entry-point
// table), NTE_SIGNATURE_FILE_BAD (signature resource missing or wrong), NTE_EXISTS
// (CRYPT_NEWKEYSET on an existing container), and the provider's own codes. Release the context
// with CryptReleaseContext; the provider module stays loaded while a context, key or hash of it
// lives.
BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR pszContainer, LPCWSTR pszProvider,
                                 DWORD dwProvType, DWORD dwFlags);
// CryptReleaseContext: drops one reference (see CryptContextAddRef). Keys and hashes made in the
// context stay usable until destroyed. FALSE + NTE_BAD_UID (unknown handle), NTE_BAD_FLAGS.
BOOL WINAPI CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
// CryptContextAddRef: one more reference to release. FALSE + NTE_BAD_UID,
// ERROR_INVALID_PARAMETER (pdwReserved), NTE_BAD_FLAGS.
BOOL WINAPI CryptContextAddRef(HCRYPTPROV hProv, DWORD* pdwReserved, DWORD dwFlags);
// CryptGetProvParam: PP_NAME, PP_CONTAINER, PP_UNIQUE_CONTAINER (narrow, terminated, in the
// thread's ANSI code page), PP_KEYSPEC, PP_IMPTYPE, PP_VERSION, PP_PROVTYPE (DWORDs),
// PP_ENUMCONTAINERS (CRYPT_FIRST, then 0 or CRYPT_NEXT; narrow enumerated names; FALSE +
// ERROR_NO_MORE_ITEMS past the end), PP_CONTAINER_PIN_STATE (a CONTAINER_PIN_STATE). FALSE +
// NTE_BAD_UID, NTE_BAD_TYPE (unknown parameter), NTE_BAD_FLAGS, ERROR_MORE_DATA, and the provider's
// codes.
BOOL WINAPI CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                              DWORD dwFlags);
// CryptSetProvParam: PP_KEYEXCHANGE_PIN, PP_SIGNATURE_PIN, PP_CONTAINER_CHANGE_PIN,
// PP_CONTAINER_UNLOCK (above). FALSE + NTE_BAD_UID, NTE_BAD_TYPE (unknown parameter, or a
// provider that has none), NTE_BAD_KEYSET (a verify context), NTE_BAD_DATA (a PIN longer than
// PLATFORM_PIN_MAX), ERROR_INVALID_PARAMETER, NTE_BAD_FLAGS, and the PIN results above.
BOOL WINAPI CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
// CryptGenRandom: dwLen random bytes from the provider. FALSE + NTE_BAD_UID,
// ERROR_INVALID_PARAMETER.
BOOL WINAPI CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);

// ---- Keys -----------------------------------------------------------------------------------
// CryptGenKey: generates a key pair in the context's container. Algid AT_KEYEXCHANGE /
// CALG_DH_EL_SF or AT_SIGNATURE / CALG_GR3410EL; dwFlags: key length in the high 16 bits (0 or
// 512), CRYPT_EXPORTABLE / CRYPT_USER_PROTECTED in the low. FALSE + NTE_BAD_UID, NTE_BAD_ALGID,
// NTE_BAD_FLAGS, NTE_BAD_KEYSET (verify context), NTE_EXISTS (the container already holds that
// key; it is never replaced). Also, in any context: CALG_G28147 (a session key; length 0 or
// 256, CRYPT_EXPORTABLE, CRYPT_NO_SALT) and CALG_DH_EL_EPHEM (an ephemeral key; length 0 or
// 512, CRYPT_EXPORTABLE, CRYPT_PREGEN), both described above. Destroy the handle with
// CryptDestroyKey.
BOOL WINAPI CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
// CryptGetUserKey: the container's key of dwKeySpec. FALSE + NTE_BAD_UID, NTE_NO_KEY (none),
// NTE_BAD_KEY (unknown key spec), NTE_BAD_KEYSET (verify context).
BOOL WINAPI CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
// CryptDestroyKey: frees the handle (the stored key stays). FALSE + NTE_BAD_KEY.
BOOL WINAPI CryptDestroyKey(HCRYPTKEY hKey);
// CryptSetKeyParam: KP_CERTIFICATE stores a DER certificate (its length read from its own DER
// header) with a container's key. Session keys: KP_IV (8 bytes), KP_CIPHEROID (string),
// KP_MODE (DWORD); ephemeral keys: KP_DHOID (string, before first use); agreement keys: KP_UKM
// (8 bytes), KP_ALGID (DWORD), KP_CIPHEROID. FALSE + NTE_BAD_KEY, NTE_BAD_TYPE (a parameter
// the key does not have), NTE_BAD_DATA (a value it does not take), NTE_BAD_KEY_STATE,
// ERROR_INVALID_PARAMETER, NTE_BAD_FLAGS.
BOOL WINAPI CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
// CryptGetKeyParam: KP_ALGID, KP_KEYLEN (DWORDs), KP_CERTIFICATE (the stored DER; FALSE +
// NTE_NOT_FOUND when none); KP_DHOID of key pairs and public keys; KP_IV, KP_MODE,
// KP_BLOCKLEN, KP_CIPHEROID of session keys; KP_UKM, KP_CIPHEROID of agreement keys. FALSE +
// NTE_BAD_KEY, NTE_BAD_TYPE, ERROR_MORE_DATA.
BOOL WINAPI CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                             DWORD dwFlags);
// CryptExportKey: PUBLICKEYBLOB of a key pair or public key (layout above; hExpKey 0);
// SIMPLEBLOB of a session key under an agreement key hExpKey of the same context. FALSE +
// NTE_BAD_KEY (hExpKey missing, not an agreement key, of another context), NTE_BAD_KEY_STATE
// (PRIVATEKEYBLOB, PLAINTEXTKEYBLOB, a session key made without CRYPT_EXPORTABLE),
// NTE_BAD_TYPE (other blob types, or one the key has not), NTE_BAD_FLAGS, ERROR_MORE_DATA.
BOOL WINAPI CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                           BYTE* pbData, DWORD* pdwDataLen);
// CryptImportKey: a PUBLICKEYBLOB with hPubKey 0 becomes a public key handle of the context;
// with hPubKey our private key, an agreement key; a SIMPLEBLOB with hPubKey an agreement key, a
// session key; a PRIVATEKEYBLOB (hPubKey 0, a container context) a key pair of the container.
// The handle is set only on success. FALSE + NTE_BAD_UID, NTE_BAD_TYPE, NTE_BAD_DATA,
// NTE_BAD_PUBLIC_KEY, NTE_BAD_SIGNATURE (a wrapped key whose MAC does not match), NTE_BAD_KEY,
// NTE_BAD_KEYSET (a private key into a verify context), NTE_EXISTS, NTE_BAD_FLAGS.
BOOL WINAPI CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                           DWORD dwFlags, HCRYPTKEY* phKey);
// CryptEncrypt / CryptDecrypt: forwarded to the provider when it has them; FALSE +
// ERROR_CALL_NOT_IMPLEMENTED otherwise, NTE_BAD_KEY, NTE_BAD_HASH. The GOST provider's session
// keys are described above: pbData NULL on CryptEncrypt asks for the output size (the input
// size); ERROR_MORE_DATA when dwBufLen is below *pdwDataLen; NTE_BAD_KEY for a key that is not
// a session key, NTE_BAD_KEY_STATE, NTE_BAD_HASH_STATE (the hash value was already taken),
// NTE_BAD_FLAGS.
BOOL WINAPI CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                         DWORD* pdwDataLen, DWORD dwBufLen);
BOOL WINAPI CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                         DWORD* pdwDataLen);

// ---- Hashes and signatures ------------------------------------------------------------------
// CryptCreateHash: CALG_GR3411 or CALG_SHA1 (hKey 0, dwFlags 0). FALSE + NTE_BAD_UID,
// NTE_BAD_ALGID, NTE_BAD_KEY, NTE_BAD_FLAGS. Destroy with CryptDestroyHash.
BOOL WINAPI CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                            HCRYPTHASH* phHash);
// CryptHashData: FALSE + NTE_BAD_HASH, NTE_BAD_HASH_STATE (value already taken or set),
// NTE_BAD_FLAGS, ERROR_INVALID_PARAMETER.
BOOL WINAPI CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
// CryptGetHashParam: HP_ALGID, HP_HASHSIZE (DWORDs), HP_HASHVAL (finishes the hash). FALSE +
// NTE_BAD_HASH, NTE_BAD_TYPE, ERROR_MORE_DATA.
BOOL WINAPI CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                              DWORD dwFlags);
// CryptSetHashParam: HP_HASHVAL sets the value (HP_HASHSIZE bytes read from pbData). FALSE +
// NTE_BAD_HASH, NTE_BAD_TYPE, ERROR_INVALID_PARAMETER.
BOOL WINAPI CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
// CryptDuplicateHash: an independent copy of the hash state. FALSE + NTE_BAD_HASH,
// ERROR_INVALID_PARAMETER, NTE_BAD_FLAGS.
BOOL WINAPI CryptDuplicateHash(HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags,
                               HCRYPTHASH* phHash);
// CryptDestroyHash: FALSE + NTE_BAD_HASH.
BOOL WINAPI CryptDestroyHash(HCRYPTHASH hHash);
// CryptSignHashW: signs the hash value with the container's key dwKeySpec (szDescription is
// ignored). Output: 64 bytes, LE(r)‖LE(s) (see the byte orders above). FALSE + NTE_BAD_HASH,
// NTE_BAD_ALGID (not a GOST R 34.11-94 hash), NTE_NO_KEY, NTE_BAD_KEYSET (verify context),
// NTE_BAD_FLAGS, ERROR_MORE_DATA.
BOOL WINAPI CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                           BYTE* pbSignature, DWORD* pdwSigLen);
// CryptVerifySignatureW: checks a 64-byte LE(r)‖LE(s) signature of the hash value with hPubKey
// (a key of the same context). FALSE + NTE_BAD_SIGNATURE (does not verify, wrong length),
// NTE_BAD_HASH, NTE_BAD_KEY, NTE_BAD_ALGID, NTE_BAD_FLAGS.
BOOL WINAPI CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                                  HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags);

}  // extern "C"
