// openssl_ref.cpp — see openssl_ref.h.
#include "openssl_ref.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace ref {
namespace {

template <typename T, typename F>
Bytes Der(T* value, F i2d) {
    unsigned char* out = nullptr;
    int n = i2d(value, &out);
    if (n <= 0) throw std::runtime_error("i2d failed");
    Bytes b(out, out + n);
    OPENSSL_free(out);
    return b;
}

ASN1_OBJECT* Oid(const std::string& text) {
    ASN1_OBJECT* o = OBJ_txt2obj(text.c_str(), 1);
    if (!o) throw std::runtime_error("bad oid " + text);
    return o;
}

}  // namespace

Bytes Name(const std::vector<NameAttr>& attrs) {
    X509_NAME* name = X509_NAME_new();
    for (const NameAttr& a : attrs) {
        ASN1_OBJECT* o = Oid(a.oid);
        if (!X509_NAME_add_entry_by_OBJ(name, o, a.tag,
                                        reinterpret_cast<const unsigned char*>(a.value.data()),
                                        static_cast<int>(a.value.size()), -1, a.same_rdn ? -1 : 0))
            throw std::runtime_error("add entry");
        ASN1_OBJECT_free(o);
    }
    Bytes b = Der(name, i2d_X509_NAME);
    X509_NAME_free(name);
    return b;
}

Bytes KeyUsage(const Bytes& bytes) {
    ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
    ASN1_BIT_STRING_set(bits, const_cast<unsigned char*>(bytes.data()),
                        static_cast<int>(bytes.size()));
    Bytes b = Der(bits, i2d_ASN1_BIT_STRING);
    ASN1_BIT_STRING_free(bits);
    return b;
}

Bytes ExtendedKeyUsage(const std::vector<std::string>& oids) {
    EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
    for (const auto& o : oids) sk_ASN1_OBJECT_push(eku, Oid(o));
    Bytes b = Der(eku, i2d_EXTENDED_KEY_USAGE);
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    return b;
}

Bytes GeneralNames(const std::vector<GeneralName>& names) {
    GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
    for (const GeneralName& n : names) {
        GENERAL_NAME* g = GENERAL_NAME_new();
        const auto* p = reinterpret_cast<const unsigned char*>(n.text.data());
        int len = static_cast<int>(n.text.size());
        switch (n.kind) {
            case GEN_OTHERNAME: {
                ASN1_TYPE* value = ASN1_TYPE_new();
                ASN1_UTF8STRING* s = ASN1_UTF8STRING_new();
                ASN1_STRING_set(s, p, len);
                ASN1_TYPE_set(value, V_ASN1_UTF8STRING, s);
                GENERAL_NAME_set0_othername(g, Oid(n.oid), value);
                break;
            }
            case GEN_EMAIL:
            case GEN_DNS:
            case GEN_URI: {
                ASN1_IA5STRING* s = ASN1_IA5STRING_new();
                ASN1_STRING_set(s, p, len);
                GENERAL_NAME_set0_value(g, n.kind, s);
                break;
            }
            case GEN_IPADD: {
                ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
                ASN1_STRING_set(s, p, len);
                GENERAL_NAME_set0_value(g, n.kind, s);
                break;
            }
            case GEN_RID:
                GENERAL_NAME_set0_value(g, n.kind, Oid(n.text));
                break;
            case GEN_DIRNAME: {
                X509_NAME* dn = d2i_X509_NAME(nullptr, &p, len);
                if (!dn) throw std::runtime_error("dirname");
                GENERAL_NAME_set0_value(g, n.kind, dn);
                break;
            }
            default:
                throw std::runtime_error("kind");
        }
        sk_GENERAL_NAME_push(gens, g);
    }
    Bytes b = Der(gens, i2d_GENERAL_NAMES);
    GENERAL_NAMES_free(gens);
    return b;
}

}  // namespace ref
