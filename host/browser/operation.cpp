// operation.cpp — the operation object, file grants and private copies.
#include <algorithm>
#include "operation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <common/ScriptData.h>
#include <platform_host.h>

#include <nettle/base64.h>
#include <nettle/sha2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli_ui.h"
#include "framing.h"

namespace morvell::browser {
namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

HCERTSTORE OpenMy() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                         u"MY");
}

bool HasKeyContainer(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    return CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) &&
           size > 0;
}

// Characters that make bytes data rather than text: C0 controls other than tab, LF and CR,
// DEL, C1 controls, and the bidirectional embeddings, overrides and isolates.
bool Disqualifies(char16_t c) {
    if (c < 0x20) return c != u'\t' && c != u'\n' && c != u'\r';
    if (c >= 0x7F && c <= 0x9F) return true;
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// NameAttributes: [{"oid","value"}, …] of an encoded name in its written order, so that the
// dialog can name and order them itself; a value that is not text is shown as hex.
JsonValue NameAttributes(const CERT_NAME_BLOB& name) {
    JsonValue list = JsonValue::Array();
    DWORD size = 0;
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_UNICODE_NAME, name.pbData, name.cbData, 0,
                           nullptr, &size) ||
        size == 0)
        return list;
    std::vector<BYTE> block(size);
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_UNICODE_NAME, name.pbData, name.cbData, 0,
                           block.data(), &size))
        return list;
    const auto* info = reinterpret_cast<const CERT_NAME_INFO*>(block.data());
    for (DWORD i = 0; i < info->cRDN; ++i) {
        const CERT_RDN& rdn = info->rgRDN[i];
        for (DWORD j = 0; j < rdn.cRDNAttr; ++j) {
            const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[j];
            std::string value;
            if (attr.dwValueType == CERT_RDN_ENCODED_BLOB ||
                attr.dwValueType == CERT_RDN_OCTET_STRING) {
                value = "#" + Hex(attr.Value.pbData, attr.Value.cbData, false);
            } else {
                value = Utf8FromUtf16(
                    std::u16string_view(reinterpret_cast<const char16_t*>(attr.Value.pbData),
                                        attr.Value.cbData / sizeof(char16_t)));
            }
            list.items.push_back(
                JsonValue::Object()
                    .Add("oid", JsonValue::String(attr.pszObjId ? attr.pszObjId : ""))
                    .Add("value", JsonValue::String(std::move(value))));
        }
    }
    return list;
}

std::string Sha256Hex(const BYTE* data, size_t size) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, size, data);
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    return Hex(digest, sizeof digest, false);
}

std::string TimeText(const FILETIME& t) {
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&t, &st)) return "";
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02uZ", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond);
    return buf;
}

JsonValue CertificateBrief(PCCERT_CONTEXT cert) {
    const CERT_INFO* info = cert->pCertInfo;
    BYTE hash[20];
    DWORD n = sizeof hash;
    std::string thumbprint;
    if (CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash, &n))
        thumbprint = Hex(hash, n, false);
    return JsonValue::Object()
        .Add("subject", JsonValue::String(NameText(info->Subject)))
        .Add("issuer", JsonValue::String(NameText(info->Issuer)))
        .Add("notBefore", JsonValue::String(TimeText(info->NotBefore)))
        .Add("notAfter", JsonValue::String(TimeText(info->NotAfter)))
        .Add("thumbprint", JsonValue::String(thumbprint))
        .Add("subjectAttributes", NameAttributes(info->Subject))
        .Add("issuerAttributes", NameAttributes(info->Issuer));
}

JsonValue SignerCertificate(const std::u16string* thumbprint) {
    // The control compares the text up to its first NUL with each hash's hex digits.
    std::u16string wanted = thumbprint ? std::u16string(thumbprint->c_str()) : std::u16string();
    HCERTSTORE store = OpenMy();
    if (store == nullptr) return JsonValue::Null();
    JsonValue found;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        BYTE hash[64];
        DWORD size = sizeof hash;
        if (!CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash, &size)) continue;
        std::string hex = Hex(hash, size, false);
        if (std::u16string(hex.begin(), hex.end()) == wanted) {
            found = CertificateBrief(cert);
            CertFreeCertificateContext(cert);
            break;
        }
    }
    CertCloseStore(store, 0);
    return found;
}

JsonValue RecipientCertificate(const std::vector<BYTE>& envelope) {
    JsonValue keyed, any;
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    if (msg == nullptr) return any;
    HCERTSTORE store = OpenMy();
    DWORD count = 0, cb = sizeof count;
    if (store != nullptr &&
        CryptMsgUpdate(msg, envelope.data(), static_cast<DWORD>(envelope.size()), TRUE) &&
        CryptMsgGetParam(msg, CMSG_RECIPIENT_COUNT_PARAM, 0, &count, &cb)) {
        for (DWORD i = 0; i < count && keyed.type == JsonValue::kNull; ++i) {
            DWORD size = 0;
            if (!CryptMsgGetParam(msg, CMSG_RECIPIENT_INFO_PARAM, i, nullptr, &size)) continue;
            std::vector<BYTE> info(size);
            if (!CryptMsgGetParam(msg, CMSG_RECIPIENT_INFO_PARAM, i, info.data(), &size)) continue;
            PCCERT_CONTEXT cert = CertGetSubjectCertificateFromStore(
                store, kEncoding, reinterpret_cast<PCERT_INFO>(info.data()));
            if (cert == nullptr) continue;
            if (HasKeyContainer(cert))
                keyed = CertificateBrief(cert);
            else if (any.type == JsonValue::kNull)
                any = CertificateBrief(cert);
            CertFreeCertificateContext(cert);
        }
    }
    if (store) CertCloseStore(store, 0);
    CryptMsgClose(msg);
    return keyed.type != JsonValue::kNull ? keyed : any;
}

std::vector<BYTE> ScriptBytes(const std::u16string* text) {
    std::vector<BYTE> bytes;
    if (!DecodeBase64Text(text ? text->c_str() : nullptr, &bytes)) bytes.clear();
    return bytes;
}

JsonValue DataContent(const std::vector<BYTE>& data) {
    std::string_view view(reinterpret_cast<const char*>(data.data()), data.size());
    std::u16string wide;
    bool text = Utf16FromUtf8(view, &wide);
    for (size_t i = 0; text && i < wide.size(); ++i) text = !Disqualifies(wide[i]);
    JsonValue content = JsonValue::Object();
    if (text) {
        std::string_view shown = view;
        if (shown.size() > kTextPreviewBytes) shown = SplitUtf8(view, kTextPreviewBytes)[0];
        content.Add("type", JsonValue::String("text"))
            .Add("text", JsonValue::String(std::string(shown)))
            .Add("truncated", JsonValue::Bool(shown.size() < view.size()));
    } else {
        content.Add("type", JsonValue::String("data"));
    }
    content.Add("size", JsonValue::Int(static_cast<int64_t>(data.size())))
        .Add("sha256", JsonValue::String(Sha256Hex(data.data(), data.size())));
    return content;
}

JsonValue FileContent(const std::string& name, uint64_t size, const std::string& sha256) {
    return JsonValue::Object()
        .Add("type", JsonValue::String("file"))
        .Add("name", JsonValue::String(name))
        .Add("size", JsonValue::Int(static_cast<int64_t>(size)))
        .Add("sha256", JsonValue::String(sha256));
}

JsonValue DigestContent(const std::vector<BYTE>& digest, const std::string& algorithm) {
    size_t shown = std::min(digest.size(), kDigestShownBytes);
    return JsonValue::Object()
        .Add("type", JsonValue::String("digest"))
        .Add("algorithm", JsonValue::String(algorithm))
        .Add("digest", JsonValue::String(Hex(digest.data(), DWORD(shown), false)))
        .Add("truncated", JsonValue::Bool(shown < digest.size()))
        .Add("size", JsonValue::Int(static_cast<int64_t>(digest.size())));
}

size_t BatchItems(const std::u16string* items) {
    if (items == nullptr) return 0;
    std::u16string_view text(items->c_str());  // the control reads the text up to a NUL
    if (text.empty()) return 0;
    return static_cast<size_t>(std::count(text.begin(), text.end(), u',')) + 1;
}

JsonValue BatchContent(const std::u16string* items, const std::string& algorithm) {
    // The bytes of every item, as the control's own decoder reads them.
    int64_t total = 0;
    if (items != nullptr) {
        std::u16string_view text(items->c_str());
        size_t start = 0;
        while (start <= text.size() && !text.empty()) {
            size_t end = text.find(u',', start);
            if (end == std::u16string_view::npos) end = text.size();
            std::u16string item(text.substr(start, end - start));
            total += static_cast<int64_t>(ScriptBytes(&item).size());
            start = end + 1;
        }
    }
    JsonValue content = JsonValue::Object()
                            .Add("type", JsonValue::String("batch"))
                            .Add("count", JsonValue::Int(static_cast<int64_t>(BatchItems(items))))
                            .Add("items", JsonValue::String(algorithm.empty() ? "data" : "digest"));
    if (!algorithm.empty()) content.Add("algorithm", JsonValue::String(algorithm));
    content.Add("size", JsonValue::Int(total));
    return content;
}

JsonValue SignedMessageContent(const std::vector<BYTE>& signed_message) {
    JsonValue content;
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    if (msg != nullptr) {
        DWORD size = 0;
        if (CryptMsgUpdate(msg, signed_message.data(), static_cast<DWORD>(signed_message.size()),
                           TRUE) &&
            CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &size) && size > 0) {
            std::vector<BYTE> inner(size);
            if (CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, inner.data(), &size)) {
                inner.resize(size);
                content = DataContent(inner);
            }
        }
        CryptMsgClose(msg);
    }
    if (content.type != JsonValue::kNull) return content;
    return JsonValue::Object()
        .Add("type", JsonValue::String("signedMessage"))
        .Add("size", JsonValue::Int(static_cast<int64_t>(signed_message.size())));
}

JsonValue SignaturesContent(const std::vector<BYTE>& signed_message) {
    DWORD signers = 0, unstamped = 0;
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    if (msg != nullptr) {
        DWORD cb = sizeof signers;
        if (!CryptMsgUpdate(msg, signed_message.data(), static_cast<DWORD>(signed_message.size()),
                            TRUE) ||
            !CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &signers, &cb))
            signers = 0;
        for (DWORD i = 0; i < signers; ++i) {
            // A signer whose unsigned attributes cannot be read counts as one to be stamped:
            // the prompt may overstate what is sent, never understate it.
            bool stamped = false;
            DWORD size = 0;
            if (CryptMsgGetParam(msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM, i, nullptr, &size) &&
                size > 0) {
                std::vector<BYTE> block(size);
                if (CryptMsgGetParam(msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM, i, block.data(), &size)) {
                    const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(block.data());
                    for (DWORD a = 0; a < attrs->cAttr && !stamped; ++a)
                        stamped = attrs->rgAttr[a].pszObjId &&
                                  std::strcmp(attrs->rgAttr[a].pszObjId,
                                              szOID_SIGNATURE_TIMESTAMP_ATTRIBUTE) == 0;
                }
            }
            if (!stamped) ++unstamped;
        }
        CryptMsgClose(msg);
    }
    return JsonValue::Object()
        .Add("type", JsonValue::String("signatures"))
        .Add("signers", JsonValue::Int(signers))
        .Add("unstamped", JsonValue::Int(unstamped))
        .Add("size", JsonValue::Int(static_cast<int64_t>(signed_message.size())));
}

bool ServiceAddressOk(const std::u16string* address, std::string* why) {
    if (address == nullptr || address->empty()) return true;
    if (address->size() > kMaxServiceAddress) {
        *why = "the time-stamping service's address is over 2048 characters";
        return false;
    }
    std::string text;
    for (char16_t c : *address) {
        if (c <= u' ' || c > u'~') {
            *why =
                "the time-stamping service's address holds a character other than printable "
                "ASCII (a space, a control character or a non-ASCII one)";
            return false;
        }
        text += static_cast<char>(c);
    }
    std::string lower = text;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    size_t rest = lower.rfind("http://", 0) == 0 ? 7 : lower.rfind("https://", 0) == 0 ? 8 : 0;
    if (rest == 0) {
        *why = "the time-stamping service's address is not http:// or https://";
        return false;
    }
    if (rest >= text.size() || text[rest] == '/' || text[rest] == '?' || text[rest] == '#') {
        *why = "the time-stamping service's address names no host";
        return false;
    }
    return true;
}

bool StrictBase64(std::string_view text, std::vector<BYTE>* out) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) return false;
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    auto value = [&](char c) -> int {
        const char* p = c ? std::strchr(kAlphabet, c) : nullptr;
        return p ? static_cast<int>(p - kAlphabet) : -1;
    };
    for (size_t i = 0; i < text.size() - pad; ++i)
        if (value(text[i]) < 0) return false;
    // The bits the padding leaves over are zero in the one canonical form.
    if (pad == 1 && (value(text[text.size() - 2]) & 3) != 0) return false;
    if (pad == 2 && (value(text[text.size() - 3]) & 15) != 0) return false;
    base64_decode_ctx ctx;
    base64_decode_init(&ctx);
    out->assign(BASE64_DECODE_LENGTH(text.size()) + 1, 0);
    size_t got = out->size();
    if (!base64_decode_update(&ctx, &got, out->data(), text.size(), text.data()) ||
        !base64_decode_final(&ctx)) {
        out->clear();
        return false;
    }
    out->resize(got);
    return true;
}

ScopedFileGrant::ScopedFileGrant(const std::string* path, bool write, bool replace) {
    PLATFORM_FILE_GRANT grant{};
    grant.path = path ? path->c_str() : nullptr;
    grant.write = write ? TRUE : FALSE;
    grant.replace = replace ? TRUE : FALSE;
    PlatformSetFileGrant(&grant);
}

ScopedFileGrant::~ScopedFileGrant() { PlatformSetFileGrant(nullptr); }

bool GrantedFileDigest(const std::string& path, uint64_t* size, std::string* sha256,
                       std::string* why, std::vector<BYTE>* snapshot) {
    if (snapshot) snapshot->clear();
    ScopedFileGrant grant(&path);
    std::u16string wide = platform::WideFromUtf8(path);
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *why = "the file cannot be opened (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    sha256_ctx ctx;
    sha256_init(&ctx);
    std::vector<BYTE> buffer(64u << 10);
    uint64_t total = 0;
    bool ok = true;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            *why = "the file cannot be read (error " + std::to_string(GetLastError()) + ")";
            ok = false;
            break;
        }
        if (got == 0) break;
        sha256_update(&ctx, got, buffer.data());
        if (snapshot && snapshot->size() < kSnapshotLimit)
            snapshot->insert(
                snapshot->end(), buffer.data(),
                buffer.data() + std::min<size_t>(got, kSnapshotLimit - snapshot->size()));
        total += got;
    }
    CloseHandle(file);
    if (!ok) return false;
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    *size = total;
    *sha256 = Hex(digest, sizeof digest, false);
    return true;
}

PrivateCopy::~PrivateCopy() { Remove(); }

void PrivateCopy::Remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
    path_.clear();
    dir_.clear();
}

bool PrivateCopy::Write(const std::vector<BYTE>& bytes, std::string* why) {
    std::string base;
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* v = std::getenv(name);
        struct stat st {};
        if (v && v[0] == '/' && ::stat(v, &st) == 0 && S_ISDIR(st.st_mode)) {
            base = v;
            break;
        }
    }
    if (base.empty()) base = "/tmp";
    std::string templ = base + "/morvell-host-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
        *why = "no private directory can be made in " + base + ": " + std::strerror(errno);
        return false;
    }
    dir_ = templ;
    std::string path = dir_ + "/file";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = "the private copy cannot be made: " + std::string(std::strerror(errno));
        return false;
    }
    path_ = path;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *why = "the private copy cannot be written: " + std::string(std::strerror(errno));
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        *why = "the private copy cannot be written: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace morvell::browser
