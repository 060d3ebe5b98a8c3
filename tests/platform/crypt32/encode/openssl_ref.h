// openssl_ref.h — the same values encoded by OpenSSL's libcrypto, an independent DER encoder.
// Kept in its own file: OpenSSL's type names (X509_NAME …) collide with the platform's macros.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ref {

using Bytes = std::vector<uint8_t>;

// One attribute of a name: the OID, the ASN.1 string tag (V_ASN1_UTF8STRING = 12, …), the
// content bytes, and whether it joins the previous attribute's RDN.
struct NameAttr {
    std::string oid;
    int tag;
    std::string value;
    bool same_rdn = false;
};
Bytes Name(const std::vector<NameAttr>& attrs);

// KeyUsage: an ASN1_BIT_STRING holding `bytes`, as i2d writes it (trailing zero bits dropped).
Bytes KeyUsage(const Bytes& bytes);

// ExtendedKeyUsage: SEQUENCE OF OID.
Bytes ExtendedKeyUsage(const std::vector<std::string>& oids);

// GeneralName kinds of OpenSSL (GEN_OTHERNAME 0, GEN_EMAIL 1, GEN_DNS 2, GEN_DIRNAME 4,
// GEN_URI 6, GEN_IPADD 7, GEN_RID 8). `text` is the IA5 text, the OID, the IP octets, the DER
// of a Name, or the UTF-8 value of an other name of type `oid`.
struct GeneralName {
    int kind;
    std::string text;
    std::string oid = {};
};
Bytes GeneralNames(const std::vector<GeneralName>& names);

}  // namespace ref
