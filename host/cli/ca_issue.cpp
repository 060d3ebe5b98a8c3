// ca_issue.cpp — `morvell ca issue REQUEST`.
#include "ca_issue.h"

#include <common/Base64.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ca.h"
#include "der.h"  // the platform's DER reader (platform/der)
#include "input_files.h"

namespace morvell {
namespace {

namespace der = platform::der;
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Returns the failure status itself, so a caller can write return Fail(...) and end the command
// with 1; a usage error is 2 and does not go through here.
int Fail(const std::string& why) {
    std::fprintf(stderr, "morvell: ca issue: %s\n", why.c_str());
    return 1;
}

// ParsedRequest: views into the request's DER.
struct ParsedRequest {
    der::Bytes info;     // CertificationRequestInfo, the signed bytes
    der::Bytes subject;  // Name
    std::string key_oid;
    der::Bytes key_params;
    der::Bytes key_bits;
    unsigned key_unused = 0;
    std::string signature_oid;
    der::Bytes signature;
};

// CertificationRequest ::= SEQUENCE {
//     certificationRequestInfo CertificationRequestInfo,
//     signatureAlgorithm       AlgorithmIdentifier,
//     signature                BIT STRING }
// CertificationRequestInfo ::= SEQUENCE { version INTEGER, subject Name,
//     subjectPKInfo SubjectPublicKeyInfo, attributes [0] IMPLICIT SET OF Attribute }
bool ParseRequest(const std::vector<BYTE>& der_bytes, ParsedRequest* r) {
    // Each read consumes its element, so the order below is the order of the ASN.1 fields, and the
    // empty() tests refuse extra fields after the last expected one.
    der::Reader in(der_bytes.data(), der_bytes.size());
    der::Reader req, info, spki, alg, sig_alg, name;
    der::Bytes oid;
    uint64_t version = 0;
    unsigned unused = 0;
    if (!in.ReadElement(der::kSequence, &req) || !in.empty()) return false;
    if (!req.ReadElement(der::kSequence, &info, &r->info)) return false;
    // PKCS#10 writes its version 1 as the integer 0.
    if (!info.ReadUint64(&version) || version != 0) return false;
    if (!info.ReadElement(der::kSequence, &name, &r->subject)) return false;
    if (!info.ReadElement(der::kSequence, &spki)) return false;
    if (!spki.ReadElement(der::kSequence, &alg) || !alg.ReadOid(&oid) ||
        !der::OidToText(oid, &r->key_oid))
        return false;
    // What remains after the OID is the encoded algorithm parameters. They are kept undecoded
    // because CERT_PUBLIC_KEY_INFO takes them in that form.
    r->key_params = alg.bytes();
    if (!spki.ReadBitString(&r->key_bits, &r->key_unused) || !spki.empty()) return false;
    der::Reader attributes;
    // The [0] element must be there even when it holds no attributes. Its content is not read, so
    // extensions asked for in the request have no effect here.
    if (!info.ReadElement(der::ContextTag(0, true), &attributes) || !info.empty()) return false;
    if (!req.ReadElement(der::kSequence, &sig_alg) || !sig_alg.ReadOid(&oid) ||
        !der::OidToText(oid, &r->signature_oid))
        return false;
    if (!req.ReadBitString(&r->signature, &unused) || unused != 0 || !req.empty()) return false;
    return true;
}

// RequestAlgorithm: a signature algorithm a request may carry, with its key and hash.
struct RequestAlgorithm {
    const char* signature_oid;
    const char* name;
    const char* key_oid;
    ALG_ID hash;
    size_t signature_size;
};
const RequestAlgorithm kRequestAlgorithms[] = {
    {szOID_CP_GOST_R3411_R3410EL, "GOST R 34.11-94 / 34.10-2001", szOID_CP_GOST_R3410EL,
     CALG_GR3411, 64},
    {"1.2.643.7.1.1.3.2", "GOST R 34.11-2012 / 34.10-2012 256 bit", "1.2.643.7.1.1.1.1",
     CALG_GR3411_2012_256, 64},
    {"1.2.643.7.1.1.3.3", "GOST R 34.11-2012 / 34.10-2012 512 bit", "1.2.643.7.1.1.1.2",
     CALG_GR3411_2012_512, 128},
};

// VerifyRequest: the request's signature over its CertificationRequestInfo, with its own key.
bool VerifyRequest(const ParsedRequest& r, CERT_PUBLIC_KEY_INFO* spki, std::string* why) {
    const RequestAlgorithm* a = nullptr;
    for (const RequestAlgorithm& x : kRequestAlgorithms)
        if (r.signature_oid == x.signature_oid) a = &x;
    if (a == nullptr) {
        *why =
            "the request is not signed with GOST R 34.11-94 / 34.10-2001 or GOST R 34.11-2012 / "
            "34.10-2012 (" +
            r.signature_oid + ")";
        return false;
    }
    // A 2001 key may also be written 1.2.643.2.2.98.
    if (r.key_oid != a->key_oid && !(a->hash == CALG_GR3411 && r.key_oid == szOID_CP_DH_EL)) {
        *why = "the request's key (" + r.key_oid + ") does not sign with " + a->name + " (" +
               r.signature_oid + ")";
        return false;
    }
    if (r.signature.size() != a->signature_size) {
        *why = "the request's signature is not " + std::to_string(a->signature_size) + " bytes";
        return false;
    }
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT)) {
        *why = "no GOST provider (run `morvell setup`)";
        return false;
    }
    bool ok = false;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    if (!CryptImportPublicKeyInfo(prov, kEncoding, spki, &key)) {
        *why = "the request's public key cannot be used";
    } else if (!CryptCreateHash(prov, a->hash, 0, 0, &hash) ||
               !CryptHashData(hash, r.info.data(), static_cast<DWORD>(r.info.size()), 0)) {
        *why = "the request cannot be hashed";
    } else {
        // The request carries s‖r; the provider takes the byte reversal, LE(r)‖LE(s).
        std::vector<BYTE> provider_order(r.signature.rbegin(), r.signature.rend());
        ok = CryptVerifySignatureW(hash, provider_order.data(), DWORD(provider_order.size()), key,
                                   nullptr, 0) != FALSE;
        if (!ok) *why = "the request's signature does not verify";
    }
    if (hash) CryptDestroyHash(hash);
    if (key) CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    return ok;
}

}  // namespace

int CaIssue(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr,
                     "usage: morvell ca issue REQUEST   (DER, PEM or Base64; - for stdin)\n");
        return 2;
    }
    std::string contents;
    if (!ReadAll(argv[1], &contents)) return Fail(std::string("cannot read ") + argv[1]);
    std::vector<BYTE> request;
    if (!DerFromText(contents, {"CERTIFICATE REQUEST", "NEW CERTIFICATE REQUEST"}, &request))
        return Fail("the file holds no request (DER, PEM or Base64)");
    ParsedRequest r;
    if (!ParseRequest(request, &r)) return Fail("not a well-formed PKCS#10 request");

    std::vector<BYTE> params(r.key_params.begin(), r.key_params.end());
    std::vector<BYTE> bits(r.key_bits.begin(), r.key_bits.end());
    std::string key_oid = r.key_oid;
    CERT_PUBLIC_KEY_INFO spki{};
    spki.Algorithm.pszObjId = key_oid.data();
    spki.Algorithm.Parameters = {static_cast<DWORD>(params.size()), params.data()};
    spki.PublicKey = {static_cast<DWORD>(bits.size()), bits.data(), r.key_unused};
    std::string why;
    if (!VerifyRequest(r, &spki, &why)) return Fail(why);

    TestCa ca;
    std::string error;
    if (!OpenTestCa(&ca, &error)) return Fail(error);
    std::vector<BYTE> subject(r.subject.begin(), r.subject.end());
    std::vector<BYTE> cert;
    if (!IssueEndEntity(ca, subject, &spki, &cert, &error)) return Fail(error);

    int capacity = Base64RequiredLength(static_cast<int>(cert.size()));
    std::unique_ptr<char[]> text(new char[capacity]);
    if (!Base64Encode(cert.data(), static_cast<int>(cert.size()), text.get(), &capacity))
        return Fail("the certificate cannot be written as Base64");
    std::fwrite(text.get(), 1, capacity, stdout);
    std::printf("\n");
    return 0;
}

}  // namespace morvell
