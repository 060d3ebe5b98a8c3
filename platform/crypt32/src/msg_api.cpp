// msg_api.cpp — HCRYPTMSG: open, update, parameters, control, close.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "key_id.h"
#include "msg_enveloped.h"
#include "msg_signed.h"

namespace platform::crypt32 {

namespace {

const DWORD kEncodingMask = PKCS_7_ASN_ENCODING;

// Every live message, so that a handle that is not one is refused, never followed.
struct Registry {
    std::mutex lock;
    std::unordered_map<Message*, std::shared_ptr<Message>> live;
};

Registry& Messages() {
    static Registry r;
    return r;
}

HCRYPTMSG Register(std::shared_ptr<Message> m) {
    Registry& r = Messages();
    std::lock_guard<std::mutex> lock(r.lock);
    Message* raw = m.get();
    r.live.emplace(raw, std::move(m));
    return raw;
}

std::shared_ptr<Message> Find(HCRYPTMSG h) {
    Registry& r = Messages();
    std::lock_guard<std::mutex> lock(r.lock);
    auto it = r.live.find(static_cast<Message*>(h));
    return it == r.live.end() ? nullptr : it->second;
}

void ReleaseProviders(Message* m) {
    if (!m->release_provs) return;
    for (PendingSigner& s : m->pending)
        if (s.prov) CryptReleaseContext(s.prov, 0);
    m->pending.clear();
    m->release_provs = false;
}

// ---- Self-contained result blocks -----------------------------------------------------------

// Block: lays out a structure followed by the data its pointers point to, then copies it to
// the caller's buffer and turns offsets into pointers there.
class Block {
public:
    explicit Block(size_t head) : bytes_(head, 0) {}
    // Put: appends bytes (aligned to `align`) and returns their offset.
    size_t Put(const void* data, size_t n, size_t align = 1) {
        size_t at = (bytes_.size() + align - 1) / align * align;
        bytes_.resize(at + n, 0);
        if (n) std::memcpy(bytes_.data() + at, data, n);
        return at;
    }
    size_t Reserve(size_t n, size_t align) {
        size_t at = (bytes_.size() + align - 1) / align * align;
        bytes_.resize(at + n, 0);
        return at;
    }
    // Point: the pointer field at `field` will point at offset `target`.
    void Point(size_t field, size_t target) { fixups_.emplace_back(field, target); }
    // Blob: a CRYPTOAPI_BLOB field at `field` holding `data`.
    void Blob(size_t field, der::Bytes data) {
        size_t at = Put(data.data(), data.size());
        DWORD n = static_cast<DWORD>(data.size());
        std::memcpy(bytes_.data() + field + offsetof(CRYPTOAPI_BLOB, cbData), &n, sizeof n);
        if (n) Point(field + offsetof(CRYPTOAPI_BLOB, pbData), at);
    }
    void Text(size_t field, const std::string& s) { Point(field, Put(s.c_str(), s.size() + 1)); }
    void Dword(size_t field, DWORD v) { std::memcpy(bytes_.data() + field, &v, sizeof v); }
    size_t size() const { return bytes_.size(); }

    BOOL Output(void* out, DWORD* pcb) {
        if (out == nullptr || *pcb < bytes_.size())
            return OutputBytes(bytes_.data(), bytes_.size(), out, pcb);
        auto* base = static_cast<uint8_t*>(out);
        std::memcpy(base, bytes_.data(), bytes_.size());
        for (auto [field, target] : fixups_) {
            uint8_t* p = base + target;
            std::memcpy(base + field, &p, sizeof p);
        }
        *pcb = static_cast<DWORD>(bytes_.size());
        return TRUE;
    }

private:
    std::vector<uint8_t> bytes_;
    std::vector<std::pair<size_t, size_t>> fixups_;
};

// PutAlgorithm: a CRYPT_ALGORITHM_IDENTIFIER at `field`.
void PutAlgorithm(Block* b, size_t field, const std::string& oid, der::Bytes params) {
    b->Text(field + offsetof(CRYPT_ALGORITHM_IDENTIFIER, pszObjId), oid);
    b->Blob(field + offsetof(CRYPT_ALGORITHM_IDENTIFIER, Parameters), params);
}

// PutAttributes: a CRYPT_ATTRIBUTES at `field` from a SET OF Attribute's contents (already
// checked by ParseSignerInfo).
void PutAttributes(Block* b, size_t field, der::Bytes attrs) {
    std::vector<std::pair<std::string, std::vector<der::Bytes>>> list;
    der::Reader ar(attrs);
    while (!ar.empty()) {
        der::Reader a, values;
        der::Bytes oid;
        std::string text;
        if (!ar.ReadElement(der::kSequence, &a) || !a.ReadOid(&oid) ||
            !der::OidToText(oid, &text) || !a.ReadElement(der::kSet, &values))
            break;
        std::vector<der::Bytes> vals;
        while (!values.empty()) {
            der::Tag t;
            der::Reader unused;
            der::Bytes element;
            if (!values.ReadAnyElement(&t, &unused, &element)) break;
            vals.push_back(element);
        }
        list.emplace_back(std::move(text), std::move(vals));
    }
    b->Dword(field + offsetof(CRYPT_ATTRIBUTES, cAttr), static_cast<DWORD>(list.size()));
    if (list.empty()) return;
    size_t array = b->Reserve(sizeof(CRYPT_ATTRIBUTE) * list.size(), alignof(CRYPT_ATTRIBUTE));
    b->Point(field + offsetof(CRYPT_ATTRIBUTES, rgAttr), array);
    for (size_t i = 0; i < list.size(); ++i) {
        size_t at = array + i * sizeof(CRYPT_ATTRIBUTE);
        b->Text(at + offsetof(CRYPT_ATTRIBUTE, pszObjId), list[i].first);
        b->Dword(at + offsetof(CRYPT_ATTRIBUTE, cValue), static_cast<DWORD>(list[i].second.size()));
        if (list[i].second.empty()) continue;
        size_t values =
            b->Reserve(sizeof(CRYPT_ATTR_BLOB) * list[i].second.size(), alignof(CRYPT_ATTR_BLOB));
        b->Point(at + offsetof(CRYPT_ATTRIBUTE, rgValue), values);
        for (size_t j = 0; j < list[i].second.size(); ++j)
            b->Blob(values + j * sizeof(CRYPT_ATTR_BLOB), list[i].second[j]);
    }
}

BOOL OutputDword(DWORD v, void* out, DWORD* pcb) { return OutputBytes(&v, sizeof v, out, pcb); }

Der SerialLe(der::Bytes be) { return Der(be.rbegin(), be.rend()); }

// Bare: the SignedData element inside an encoded ContentInfo.
der::Bytes Bare(const Der& content_info) {
    der::Reader in(content_info), ci, x, sd;
    der::Bytes oid, element;
    if (in.ReadElement(der::kSequence, &ci) && ci.ReadOid(&oid) &&
        ci.ReadElement(der::ContextTag(0, true), &x) &&
        x.ReadElement(der::kSequence, &sd, &element))
        return element;
    return {};
}

BOOL GetParamLocked(Message& m, DWORD type, DWORD index, void* out, DWORD* pcb) {
    if (m.env) return EnvelopedGetParam(m, type, index, out, pcb);
    if (type == CMSG_TYPE_PARAM) return OutputDword(CMSG_SIGNED, out, pcb);
    if (!m.final || m.broken) return Fail(CRYPT_E_MSG_ERROR);
    auto signer = [&](SignerView* v) -> bool {
        if (index >= m.signers.size()) return false;
        return ParseSignerInfo(m.signers[index], v);
    };
    SignerView v;
    switch (type) {
        case CMSG_CONTENT_PARAM:
            if (m.encode) return OutputBytes(m.encoded.data(), m.encoded.size(), out, pcb);
            return OutputBytes(m.content.data(), m.content.size(), out, pcb);
        case CMSG_BARE_CONTENT_PARAM: {
            if (!m.encode) return Fail(CRYPT_E_INVALID_MSG_TYPE);
            der::Bytes bare = Bare(m.encoded);
            return OutputBytes(bare.data(), bare.size(), out, pcb);
        }
        case CMSG_ENCODED_MESSAGE: {
            if (m.encode) return OutputBytes(m.encoded.data(), m.encoded.size(), out, pcb);
            Der encoded;
            if (!EncodeContentInfo(m, &encoded)) return Fail(CRYPT_E_BAD_ENCODE);
            return OutputBytes(encoded.data(), encoded.size(), out, pcb);
        }
        case CMSG_INNER_CONTENT_TYPE_PARAM:
            return OutputBytes(m.content_type.c_str(), m.content_type.size() + 1, out, pcb);
        case CMSG_VERSION_PARAM:
            return OutputDword(static_cast<DWORD>(m.version), out, pcb);
        case CMSG_SIGNER_COUNT_PARAM:
            return OutputDword(static_cast<DWORD>(m.signers.size()), out, pcb);
        case CMSG_CERT_COUNT_PARAM:
            return OutputDword(static_cast<DWORD>(m.certs.size()), out, pcb);
        case CMSG_CRL_COUNT_PARAM:
            return OutputDword(static_cast<DWORD>(m.crls.size()), out, pcb);
        case CMSG_CERT_PARAM:
        case CMSG_CRL_PARAM: {
            const std::vector<Der>& list = type == CMSG_CERT_PARAM ? m.certs : m.crls;
            if (index >= list.size()) return Fail(CRYPT_E_INVALID_INDEX);
            return OutputBytes(list[index].data(), list[index].size(), out, pcb);
        }
        case CMSG_ENCODED_SIGNER:
            if (index >= m.signers.size()) return Fail(CRYPT_E_INVALID_INDEX);
            return OutputBytes(m.signers[index].data(), m.signers[index].size(), out, pcb);
        case CMSG_ENCRYPTED_DIGEST:
            if (!signer(&v)) return Fail(CRYPT_E_INVALID_INDEX);
            return OutputBytes(v.signature.data(), v.signature.size(), out, pcb);
        case CMSG_SIGNER_CERT_INFO_PARAM: {
            if (!signer(&v)) return Fail(CRYPT_E_INVALID_INDEX);
            Block b(sizeof(CERT_INFO));
            Der key_id_issuer;
            b.Blob(offsetof(CERT_INFO, Issuer), CertIdIssuer(v.issuer, v.key_id, &key_id_issuer));
            b.Blob(offsetof(CERT_INFO, SerialNumber), SerialLe(v.serial));
            return b.Output(out, pcb);
        }
        case CMSG_SIGNER_HASH_ALGORITHM_PARAM: {
            if (!signer(&v)) return Fail(CRYPT_E_INVALID_INDEX);
            Block b(sizeof(CRYPT_ALGORITHM_IDENTIFIER));
            PutAlgorithm(&b, 0, v.digest_oid, v.digest_params);
            return b.Output(out, pcb);
        }
        case CMSG_SIGNER_AUTH_ATTR_PARAM:
        case CMSG_SIGNER_UNAUTH_ATTR_PARAM: {
            if (!signer(&v)) return Fail(CRYPT_E_INVALID_INDEX);
            bool auth = type == CMSG_SIGNER_AUTH_ATTR_PARAM;
            if (!(auth ? v.has_signed_attrs : v.has_unsigned_attrs))
                return Fail(CRYPT_E_ATTRIBUTES_MISSING);
            Block b(sizeof(CRYPT_ATTRIBUTES));
            PutAttributes(&b, 0, auth ? v.signed_attrs_content : v.unsigned_attrs_content);
            return b.Output(out, pcb);
        }
        case CMSG_SIGNER_INFO_PARAM: {
            if (!signer(&v)) return Fail(CRYPT_E_INVALID_INDEX);
            Block b(sizeof(CMSG_SIGNER_INFO));
            b.Dword(offsetof(CMSG_SIGNER_INFO, dwVersion), static_cast<DWORD>(v.version));
            Der key_id_issuer;
            b.Blob(offsetof(CMSG_SIGNER_INFO, Issuer),
                   CertIdIssuer(v.issuer, v.key_id, &key_id_issuer));
            b.Blob(offsetof(CMSG_SIGNER_INFO, SerialNumber), SerialLe(v.serial));
            PutAlgorithm(&b, offsetof(CMSG_SIGNER_INFO, HashAlgorithm), v.digest_oid,
                         v.digest_params);
            PutAlgorithm(&b, offsetof(CMSG_SIGNER_INFO, HashEncryptionAlgorithm), v.signature_oid,
                         v.signature_params);
            b.Blob(offsetof(CMSG_SIGNER_INFO, EncryptedHash), v.signature);
            PutAttributes(&b, offsetof(CMSG_SIGNER_INFO, AuthAttrs), v.signed_attrs_content);
            PutAttributes(&b, offsetof(CMSG_SIGNER_INFO, UnauthAttrs), v.unsigned_attrs_content);
            return b.Output(out, pcb);
        }
        default:
            return Fail(CRYPT_E_INVALID_MSG_TYPE);
    }
}

// OpenEncoded: a message from the caller's description, checked and copied.
DWORD OpenEncoded(DWORD flags, const void* info_ptr, LPSTR inner, Message* m) {
    const auto* info = static_cast<const CMSG_SIGNED_ENCODE_INFO*>(info_ptr);
    const DWORD kInvalid = static_cast<DWORD>(E_INVALIDARG);
    if (info == nullptr || info->cbSize < sizeof(CMSG_SIGNED_ENCODE_INFO) ||
        (info->cSigners && info->rgSigners == nullptr) ||
        (info->cCertEncoded && info->rgCertEncoded == nullptr) ||
        (info->cCrlEncoded && info->rgCrlEncoded == nullptr))
        return kInvalid;
    if (flags & CMSG_CRYPT_RELEASE_CONTEXT_FLAG) m->release_provs = true;
    m->encode = true;
    m->flags = flags;
    m->has_content = (flags & CMSG_DETACHED_FLAG) == 0;
    if (inner != nullptr) {
        std::vector<uint8_t> probe;
        if (!der::OidFromText(inner, &probe)) return kInvalid;
        m->content_type = inner;
    }
    for (DWORD i = 0; i < info->cSigners; ++i) {
        PendingSigner s;
        DWORD err = NewSigner(&info->rgSigners[i], &s);
        if (err != ERROR_SUCCESS) return err;
        if (flags & CMSG_AUTHENTICATED_ATTRIBUTES_FLAG) s.signed_attrs = true;
        m->pending.push_back(std::move(s));
    }
    for (const PendingSigner& s : m->pending) AddDigestAlgorithm(&m->digest_algs, *s.alg);
    for (DWORD i = 0; i < info->cCertEncoded + info->cCrlEncoded; ++i) {
        const CRYPTOAPI_BLOB& b = i < info->cCertEncoded
                                      ? info->rgCertEncoded[i]
                                      : info->rgCrlEncoded[i - info->cCertEncoded];
        if (b.cbData == 0 || b.pbData == nullptr) return kInvalid;
        der::Reader r(der::Bytes(b.pbData, b.cbData));
        if (!r.SkipElement() || !r.empty()) return static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
        (i < info->cCertEncoded ? m->certs : m->crls).emplace_back(b.pbData, b.pbData + b.cbData);
    }
    return ERROR_SUCCESS;
}

// FinishEncoded: signs with every pending signer and encodes the message.
DWORD FinishEncoded(Message* m, bool sign) {
    m->signers.clear();
    for (const PendingSigner& s : m->pending) {
        Der si;
        DWORD err = EncodeSignerInfo(s, m->content_type, m->content, sign, &si);
        if (err != ERROR_SUCCESS) return err;
        m->signers.push_back(std::move(si));
    }
    if (!m->has_content) {
        // Detached: the content was hashed and is not carried.
        m->content.clear();
    }
    return EncodeContentInfo(*m, &m->encoded) ? ERROR_SUCCESS
                                              : static_cast<DWORD>(CRYPT_E_BAD_ENCODE);
}

// DecodeMessage: a whole DER message into m, as its requested type allows.
DWORD DecodeMessage(der::Bytes input, Message* m, bool from_ber) {
    const DWORD kOtherType = static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE);
    DWORD err = m->requested_type == CMSG_ENVELOPED ? kOtherType : ParseContentInfo(input, m);
    if (err == kOtherType && m->requested_type != CMSG_SIGNED)
        err = ParseEnvelopedContentInfo(input, m, from_ber);
    if (err == kOtherType && m->requested_type != 0)
        err = static_cast<DWORD>(CRYPT_E_UNEXPECTED_MSG_TYPE);
    return err;
}

}  // namespace

}  // namespace platform::crypt32

using namespace platform::crypt32;
namespace der = platform::der;

extern "C" {

DECLSPEC_EXPORT HCRYPTMSG WINAPI CryptMsgOpenToEncode(DWORD dwMsgEncodingType, DWORD dwFlags,
                                                      DWORD dwMsgType, const void* pvMsgEncodeInfo,
                                                      LPSTR pszInnerContentObjID,
                                                      PCMSG_STREAM_INFO pStreamInfo) {
    const DWORD kKnown =
        CMSG_DETACHED_FLAG | CMSG_CRYPT_RELEASE_CONTEXT_FLAG | CMSG_AUTHENTICATED_ATTRIBUTES_FLAG;
    if ((dwMsgEncodingType & kEncodingMask) == 0 || pStreamInfo != nullptr ||
        (dwFlags & ~kKnown) != 0) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    if (dwMsgType == CMSG_ENVELOPED) {
        auto m = std::make_shared<Message>();
        DWORD err = OpenEnveloped(dwFlags, pvMsgEncodeInfo, pszInnerContentObjID, m.get());
        if (err != ERROR_SUCCESS) {
            SetLastError(err);
            return nullptr;
        }
        return Register(std::move(m));
    }
    if (dwMsgType != CMSG_SIGNED) {
        SetLastError(static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
        return nullptr;
    }
    auto m = std::make_shared<Message>();
    DWORD err = OpenEncoded(dwFlags, pvMsgEncodeInfo, pszInnerContentObjID, m.get());
    if (err != ERROR_SUCCESS) {
        // The providers were handed over with the flag: they go now, every one of them.
        const auto* info = static_cast<const CMSG_SIGNED_ENCODE_INFO*>(pvMsgEncodeInfo);
        if ((dwFlags & CMSG_CRYPT_RELEASE_CONTEXT_FLAG) && info &&
            info->cbSize >= sizeof(CMSG_SIGNED_ENCODE_INFO) && info->rgSigners)
            for (DWORD i = 0; i < info->cSigners; ++i)
                if (info->rgSigners[i].hCryptProv)
                    CryptReleaseContext(info->rgSigners[i].hCryptProv, 0);
        m->release_provs = false;
        SetLastError(err);
        return nullptr;
    }
    return Register(std::move(m));
}

DECLSPEC_EXPORT DWORD WINAPI CryptMsgCalculateEncodedLength(DWORD dwMsgEncodingType, DWORD dwFlags,
                                                            DWORD dwMsgType,
                                                            const void* pvMsgEncodeInfo,
                                                            LPSTR pszInnerContentObjID,
                                                            DWORD cbData) {
    if ((dwMsgEncodingType & kEncodingMask) == 0) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return 0;
    }
    if (dwMsgType == CMSG_ENVELOPED)
        return EnvelopedEncodedLength(dwFlags, pvMsgEncodeInfo, pszInnerContentObjID, cbData);
    if (dwMsgType != CMSG_SIGNED) {
        SetLastError(static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
        return 0;
    }
    Message m;
    // The providers stay the caller's: this message never signs.
    DWORD err = OpenEncoded(dwFlags & ~CMSG_CRYPT_RELEASE_CONTEXT_FLAG, pvMsgEncodeInfo,
                            pszInnerContentObjID, &m);
    if (err == ERROR_SUCCESS) {
        if (m.has_content) m.content.assign(cbData, 0);
        err = FinishEncoded(&m, false);
    }
    if (err != ERROR_SUCCESS || m.encoded.size() > 0xFFFFFFFFu) {
        SetLastError(err != ERROR_SUCCESS ? err : static_cast<DWORD>(CRYPT_E_BAD_LEN));
        return 0;
    }
    return static_cast<DWORD>(m.encoded.size());
}

DECLSPEC_EXPORT HCRYPTMSG WINAPI CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags,
                                                      DWORD dwMsgType, HCRYPTPROV_LEGACY hCryptProv,
                                                      PCERT_INFO pRecipientInfo,
                                                      PCMSG_STREAM_INFO pStreamInfo) {
    if ((dwMsgEncodingType & kEncodingMask) == 0 || pRecipientInfo != nullptr ||
        pStreamInfo != nullptr || dwFlags != 0) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    if (dwMsgType != 0 && dwMsgType != CMSG_SIGNED && dwMsgType != CMSG_ENVELOPED) {
        SetLastError(static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));
        return nullptr;
    }
    auto m = std::make_shared<Message>();
    m->requested_type = dwMsgType;
    m->prov = hCryptProv;
    return Register(std::move(m));
}

DECLSPEC_EXPORT BOOL WINAPI CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData,
                                           BOOL fFinal) {
    std::shared_ptr<Message> m = Find(hCryptMsg);
    if (!m || (pbData == nullptr && cbData != 0)) return Fail(E_INVALIDARG);
    std::lock_guard<std::mutex> lock(m->lock);
    if (m->final || m->broken) return Fail(CRYPT_E_MSG_ERROR);
    Der& sink = m->encode ? m->content : m->input;
    // A whole message to decode in one call is parsed where it lies (the parse copies what it
    // keeps); pieces are gathered first.
    const bool in_place = !m->encode && fFinal && sink.empty();
    if (cbData && !in_place) sink.insert(sink.end(), pbData, pbData + cbData);
    if (!fFinal) return TRUE;
    DWORD err;
    if (m->encode) {
        err = m->env ? FinishEnveloped(m.get()) : FinishEncoded(m.get(), true);
    } else {
        static const BYTE kNone = 0;
        const der::Bytes input = in_place ? der::Bytes(cbData ? pbData : &kNone, cbData)
                                          : der::Bytes(m->input.data(), m->input.size());
        err = DecodeMessage(input, m.get(), false);
        // CMS is BER: peers stream with indefinite lengths and split strings into chunks. Such a
        // message is read as its DER, which is also what a re-encoding writes. (An IMPLICIT
        // string in chunks changes nothing in the conversion: the schema reads it then.)
        Der der_form;
        if (err != ERROR_SUCCESS && der::BerToDer(input, &der_form)) {
            Der().swap(m->input);
            ClearDecoded(m.get());
            err = DecodeMessage(der_form, m.get(), true);
        }
        Der().swap(m->input);
    }
    if (err != ERROR_SUCCESS) {
        m->broken = true;
        return Fail(err);
    }
    m->final = true;
    return TRUE;
}

DECLSPEC_EXPORT BOOL WINAPI CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex,
                                             void* pvData, DWORD* pcbData) {
    std::shared_ptr<Message> m = Find(hCryptMsg);
    if (!m || pcbData == nullptr) return Fail(E_INVALIDARG);
    std::lock_guard<std::mutex> lock(m->lock);
    return GetParamLocked(*m, dwParamType, dwIndex, pvData, pcbData);
}

DECLSPEC_EXPORT BOOL WINAPI CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType,
                                            const void* pvCtrlPara) {
    std::shared_ptr<Message> m = Find(hCryptMsg);
    if (!m || dwFlags != 0) return Fail(E_INVALIDARG);
    std::lock_guard<std::mutex> lock(m->lock);
    if (m->encode) return Fail(CRYPT_E_CONTROL_TYPE);
    if (!m->final || m->broken) return Fail(CRYPT_E_MSG_ERROR);
    if (m->env) return EnvelopedControl(*m, dwCtrlType, pvCtrlPara);
    switch (dwCtrlType) {
        case CMSG_CTRL_ADD_SIGNER: {
            // A detached message carries no content to sign: a signature over nothing would be
            // added that verifies nowhere.
            if (!m->has_content) return Fail(CRYPT_E_MSG_ERROR);
            PendingSigner s;
            DWORD err = NewSigner(static_cast<const CMSG_SIGNER_ENCODE_INFO*>(pvCtrlPara), &s);
            Der si;
            if (err == ERROR_SUCCESS)
                err = EncodeSignerInfo(s, m->content_type, m->content, true, &si);
            if (err != ERROR_SUCCESS) return Fail(err);
            m->signers.push_back(std::move(si));
            AddDigestAlgorithm(&m->digest_algs, *s.alg);
            return TRUE;
        }
        case CMSG_CTRL_ADD_CERT:
        case CMSG_CTRL_ADD_CRL: {
            const auto* blob = static_cast<const CRYPTOAPI_BLOB*>(pvCtrlPara);
            if (blob == nullptr || blob->cbData == 0 || blob->pbData == nullptr)
                return Fail(E_INVALIDARG);
            der::Reader r(der::Bytes(blob->pbData, blob->cbData));
            if (!r.SkipElement() || !r.empty()) return Fail(CRYPT_E_ASN1_CORRUPT);
            (dwCtrlType == CMSG_CTRL_ADD_CERT ? m->certs : m->crls)
                .emplace_back(blob->pbData, blob->pbData + blob->cbData);
            return TRUE;
        }
        case CMSG_CTRL_DEL_SIGNER:
        case CMSG_CTRL_DEL_CERT:
        case CMSG_CTRL_DEL_CRL: {
            if (pvCtrlPara == nullptr) return Fail(E_INVALIDARG);
            DWORD index = *static_cast<const DWORD*>(pvCtrlPara);
            std::vector<Der>& list = dwCtrlType == CMSG_CTRL_DEL_SIGNER ? m->signers
                                     : dwCtrlType == CMSG_CTRL_DEL_CERT ? m->certs
                                                                        : m->crls;
            if (index >= list.size()) return Fail(CRYPT_E_INVALID_INDEX);
            list.erase(list.begin() + index);
            return TRUE;
        }
        case CMSG_CTRL_VERIFY_SIGNATURE: {
            const auto* cert = static_cast<const CERT_INFO*>(pvCtrlPara);
            if (cert == nullptr) return Fail(E_INVALIDARG);
            for (size_t i = 0; i < m->signers.size(); ++i) {
                SignerView v;
                if (!ParseSignerInfo(m->signers[i], &v)) continue;
                Der serial;
                CERT_INFO id;
                SignerCertId(v, &serial, &id);
                if (!MatchesCertId(cert, &id)) continue;
                VerifyContext ctx;
                DWORD err = 0;
                HCRYPTPROV prov = ctx.Get(m->prov, &err);
                if (prov == 0) return Fail(err);
                err = VerifySigner(*m, i, &cert->SubjectPublicKeyInfo, prov);
                return err == ERROR_SUCCESS ? TRUE : Fail(err);
            }
            return Fail(CRYPT_E_SIGNER_NOT_FOUND);
        }
        case CMSG_CTRL_VERIFY_SIGNATURE_EX: {
            const auto* para = static_cast<const CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA*>(pvCtrlPara);
            if (para == nullptr || para->cbSize < sizeof *para || para->pvSigner == nullptr)
                return Fail(E_INVALIDARG);
            const CERT_PUBLIC_KEY_INFO* key = nullptr;
            if (para->dwSignerType == CMSG_VERIFY_SIGNER_PUBKEY)
                key = static_cast<const CERT_PUBLIC_KEY_INFO*>(para->pvSigner);
            else if (para->dwSignerType == CMSG_VERIFY_SIGNER_CERT)
                key = &static_cast<PCCERT_CONTEXT>(para->pvSigner)->pCertInfo->SubjectPublicKeyInfo;
            else
                return Fail(E_INVALIDARG);
            if (para->dwSignerIndex >= m->signers.size()) return Fail(CRYPT_E_INVALID_INDEX);
            VerifyContext ctx;
            DWORD err = 0;
            HCRYPTPROV prov =
                para->hCryptProv ? HCRYPTPROV(para->hCryptProv) : ctx.Get(m->prov, &err);
            if (prov == 0) return Fail(err);
            err = VerifySigner(*m, para->dwSignerIndex, key, prov);
            return err == ERROR_SUCCESS ? TRUE : Fail(err);
        }
        default:
            return Fail(CRYPT_E_CONTROL_TYPE);
    }
}

DECLSPEC_EXPORT HCRYPTMSG WINAPI CryptMsgDuplicate(HCRYPTMSG hCryptMsg) {
    std::shared_ptr<Message> m = Find(hCryptMsg);
    if (!m) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m->lock);
    ++m->refs;
    return hCryptMsg;
}

DECLSPEC_EXPORT BOOL WINAPI CryptMsgClose(HCRYPTMSG hCryptMsg) {
    if (hCryptMsg == nullptr) return TRUE;
    std::shared_ptr<Message> m = Find(hCryptMsg);
    if (!m) return Fail(E_INVALIDARG);
    {
        std::lock_guard<std::mutex> lock(m->lock);
        if (--m->refs > 0) return TRUE;
        ReleaseProviders(m.get());
        ReleaseEnveloped(m.get());
    }
    Registry& r = Messages();
    std::lock_guard<std::mutex> lock(r.lock);
    r.live.erase(m.get());
    return TRUE;
}

}  // extern "C"

namespace platform::crypt32 {

HCERTSTORE OpenMessageCertStore(HCRYPTMSG msg) {
    std::shared_ptr<Message> m = Find(msg);
    if (!m) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m->lock);
    return MessageCertStore(*m);
}

}  // namespace platform::crypt32
