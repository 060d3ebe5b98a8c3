// host_session.cpp — serving one extension port.
#include "host_session.h"

#include <platform_host.h>
#include <windows.h>
#include <wincrypt.h>
#include <winuser.h>

#include <nettle/base64.h>

#include <cstdio>
#include <cstring>

#include "MorvellTypeLib.h"
#include "cli_ui.h"
#include "operation.h"

namespace morvell::browser {
namespace {

using morvell_typelib::Func;

std::string Base64(const BYTE* p, size_t n) {
    std::string out(BASE64_ENCODE_RAW_LENGTH(n), '\0');
    base64_encode_raw(out.data(), n, p);
    return out;
}

const DWORD kCertEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// KeyUsage: the named bits of the key usage extension, or null when the certificate has none.
JsonValue KeyUsage(const CERT_INFO* info) {
    static const char* const kBits[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                        "dataEncipherment", "keyAgreement",   "keyCertSign",
                                        "cRLSign",          "encipherOnly",   "decipherOnly"};
    for (DWORD i = 0; i < info->cExtension; ++i) {
        const CERT_EXTENSION& e = info->rgExtension[i];
        if (e.pszObjId == nullptr || std::strcmp(e.pszObjId, szOID_KEY_USAGE) != 0) continue;
        JsonValue bits = JsonValue::Array();
        const BYTE* v = e.Value.pbData;
        DWORD n = e.Value.cbData;
        if (n < 3 || v[0] != 0x03 || v[1] != n - 2) return bits;
        for (DWORD bit = 0; bit < 9; ++bit) {
            DWORD byte = 3 + bit / 8;
            if (byte < n && (v[byte] & (0x80 >> (bit % 8))))
                bits.items.push_back(JsonValue::String(kBits[bit]));
        }
        return bits;
    }
    return JsonValue::Null();
}

// RevokedLocally: a CRL of the certificate's issuer in the user's CA, ROOT or MY store lists
// its serial number.
bool RevokedLocally(PCCERT_CONTEXT cert) {
    bool revoked = false;
    for (const char16_t* name : {u"CA", u"ROOT", u"MY"}) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kCertEncoding, 0,
                                         CERT_SYSTEM_STORE_CURRENT_USER, name);
        if (store == nullptr) continue;
        PCCRL_CONTEXT crl = nullptr;
        while (!revoked && (crl = CertEnumCRLsInStore(store, crl)) != nullptr) {
            if (!CertCompareCertificateName(X509_ASN_ENCODING, &crl->pCrlInfo->Issuer,
                                            &cert->pCertInfo->Issuer))
                continue;
            PCRL_ENTRY entry = nullptr;
            if (CertFindCertificateInCRL(cert, crl, 0, nullptr, &entry) && entry != nullptr)
                revoked = true;
        }
        if (crl != nullptr) CertFreeCRLContext(crl);
        CertCloseStore(store, 0);
        if (revoked) break;
    }
    return revoked;
}

const char* ValidityState(PCCERT_CONTEXT cert) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    if (CompareFileTime(&now, &cert->pCertInfo->NotBefore) < 0) return "notYetValid";
    if (CompareFileTime(&now, &cert->pCertInfo->NotAfter) > 0) return "expired";
    return RevokedLocally(cert) ? "revoked" : "valid";
}

// HasPrivateKey: the certificate (by its SHA-1) is in the user's MY store with a key container.
bool HasPrivateKey(PCCERT_CONTEXT cert) {
    BYTE hash[20];
    DWORD n = sizeof hash;
    if (!CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash, &n)) return false;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kCertEncoding, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    if (store == nullptr) return false;
    CRYPT_HASH_BLOB blob{n, hash};
    PCCERT_CONTEXT mine =
        CertFindCertificateInStore(store, kCertEncoding, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
    bool has = false;
    if (mine != nullptr) {
        DWORD size = 0;
        has = CertGetCertificateContextProperty(mine, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) &&
              size > 0;
        CertFreeCertificateContext(mine);
    }
    CertCloseStore(store, 0);
    return has;
}

// CertificateView: the fields the extension's certificate page shows; false when the bytes
// are not a certificate. "base64" comes last: a view too large for one frame drops it.
bool CertificateView(const BYTE* der, DWORD size, JsonValue* view) {
    PCCERT_CONTEXT cert = CertCreateCertificateContext(kCertEncoding, der, size);
    if (cert == nullptr) return false;
    const CERT_INFO* info = cert->pCertInfo;
    JsonValue brief = CertificateBrief(cert);
    view->Add("subject", *brief.Find("subject"))
        .Add("issuer", *brief.Find("issuer"))
        .Add("serialNumber",
             JsonValue::String(Hex(info->SerialNumber.pbData, info->SerialNumber.cbData, true)))
        .Add("notBefore", *brief.Find("notBefore"))
        .Add("notAfter", *brief.Find("notAfter"))
        .Add("thumbprint", *brief.Find("thumbprint"))
        .Add("subjectAttributes", *brief.Find("subjectAttributes"))
        .Add("issuerAttributes", *brief.Find("issuerAttributes"))
        .Add("state", JsonValue::String(ValidityState(cert)))
        .Add("keyUsage", KeyUsage(info))
        .Add("privateKey", JsonValue::Bool(HasPrivateKey(cert)))
        .Add("base64", JsonValue::String(Base64(der, size)));
    CertFreeCertificateContext(cert);
    return true;
}

std::string Wide(LPCWSTR text) {
    return text ? Utf8FromUtf16(std::u16string_view(text)) : std::string();
}

// ErrorText: a readable line for a refused call.
std::string ErrorText(const CallOutcome& out, const Incoming& in) {
    // A page may name any method; a long name is cut so the answer stays one small frame.
    std::string method = Utf8FromUtf16(in.method.substr(0, 100));
    if (in.method.size() > 100) method += "…";
    switch (out.hr) {
        case DISP_E_UNKNOWNNAME:
        case DISP_E_MEMBERNOTFOUND:
            return "the control has no method " + method;
        case DISP_E_BADPARAMCOUNT:
            return method + " was given the wrong number of arguments (" +
                   std::to_string(in.args.size()) + ")";
        case DISP_E_PARAMNOTOPTIONAL:
            return method + " was given too few arguments";
        case DISP_E_TYPEMISMATCH:
        case DISP_E_OVERFLOW:
            return "argument " + std::to_string(in.args.size() - out.arg_error) + " of " + method +
                   " cannot be converted to its type";
        case DISP_E_EXCEPTION:
            return out.exception.empty() ? method + " failed" : Utf8FromUtf16(out.exception);
        default:
            return method + " failed: " + HResultName(out.hr);
    }
}

char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? c + 32 : c; }

// FindMethod: the method the control's dispatch map resolves `name` to: names compare without
// ASCII case, up to the first NUL. NULL for none.
const Func* FindMethod(const std::u16string& name) {
    std::u16string_view wanted(name.c_str());
    for (const Func& f : morvell_typelib::kMethods) {
        std::u16string_view have(f.name);
        if (have.size() != wanted.size()) continue;
        bool same = true;
        for (size_t i = 0; same && i < have.size(); ++i)
            same = FoldAscii(have[i]) == FoldAscii(wanted[i]);
        if (same) return &f;
    }
    return nullptr;
}

bool Is(const Func* f, std::u16string_view name) {
    return f && std::u16string_view(f->name) == name;
}

// The file positions: the parameter that names a file, and the dialog that chooses it.
int FilePosition(const Func* f, FileDialog::Mode* mode) {
    *mode = FileDialog::kSave;
    if (Is(f, u"SignFile")) {
        *mode = FileDialog::kOpen;
        return 0;
    }
    if (Is(f, u"CheckSignatureToDisk") || Is(f, u"SaveTextToFile")) return 1;
    return -1;
}

// Coerce: each argument as the dispatch layer converts it to its parameter's type (the same
// VariantChangeType), so that what the user is shown is what the method gets. False when the
// count or a conversion fails: the dispatch layer then refuses the call itself.
bool Coerce(const Func* f, std::vector<CallArg>* args, int skip) {
    if (f->params.size() != args->size()) return false;
    for (size_t i = 0; i < args->size(); ++i) {
        if (static_cast<int>(i) == skip) continue;
        CallArg& a = (*args)[i];
        VARTYPE want = f->params[i].vt;
        if (want == VT_BSTR && (a.kind == CallArg::kString || a.kind == CallArg::kNull)) continue;
        VARIANT given, got;
        VariantInit(&given);
        VariantInit(&got);
        switch (a.kind) {
            case CallArg::kString:
                given.vt = VT_BSTR;
                given.bstrVal = SysAllocStringLen(a.text.data(), (UINT)a.text.size());
                break;
            case CallArg::kNull:
                given.vt = VT_BSTR;
                given.bstrVal = nullptr;
                break;
            case CallArg::kInt:
                if (a.number >= INT32_MIN && a.number <= INT32_MAX) {
                    given.vt = VT_I4;
                    given.lVal = (LONG)a.number;
                } else {
                    given.vt = VT_I8;
                    given.llVal = a.number;
                }
                break;
            case CallArg::kBool:
                given.vt = VT_BOOL;
                given.boolVal = a.flag ? VARIANT_TRUE : VARIANT_FALSE;
                break;
        }
        HRESULT hr = VariantChangeType(&got, &given, 0, want);
        VariantClear(&given);
        if (FAILED(hr)) return false;
        if (got.vt == VT_BSTR)
            a = got.bstrVal
                    ? CallArg::String(std::u16string(got.bstrVal, SysStringLen(got.bstrVal)))
                    : CallArg::Null();
        else if (got.vt == VT_BOOL)
            a = CallArg::Bool(got.boolVal != VARIANT_FALSE);
        VariantClear(&got);
    }
    return true;
}

const std::u16string* ArgText(const CallArg& a) {
    return a.kind == CallArg::kString ? &a.text : nullptr;
}

// The CAdES methods, by the positions of their parameters (-1: none): signs (a key is used:
// the operation prompt), the signer's thumbprint, the time-stamping service, Detached, the
// digest (with its algorithm after it, except in SignBatch), the signed message, the content.
struct CadesRoles {
    const char16_t* name;
    bool signs;
    int thumb, service, detached, digest, algorithm, signed_message, content;
};
constexpr CadesRoles kCadesMethods[] = {
    {u"SignCades", true, 1, 3, 2, -1, -1, -1, 0},
    {u"SignHash", true, 2, 3, -1, 0, 1, -1, -1},
    {u"CoSignCades", true, 2, 3, -1, -1, -1, 0, 1},
    {u"CoSignHash", true, 3, 4, -1, 1, 2, 0, -1},
    {u"SignBatch", true, 2, 4, 3, -1, 1, -1, 0},
    // No key, but the user's machine posts to the service the page names (which may be on the
    // user's own network): its own prompt, the time stamp's.
    {u"EnhanceSignature", false, -1, 1, -1, -1, -1, 0, -1},
};

const CadesRoles* CadesRolesOf(const std::u16string& method) {
    for (const CadesRoles& r : kCadesMethods)
        if (method == r.name) return &r;
    return nullptr;
}

std::string ArgUtf8(const std::vector<CallArg>& args, int at) {
    if (at < 0 || static_cast<size_t>(at) >= args.size()) return "";
    const std::u16string* text = ArgText(args[at]);
    return text ? Utf8FromUtf16(std::u16string_view(text->c_str())) : std::string();
}

// AddTimeStamp: the service the signatures' hashes are sent to, when the call names one.
void AddTimeStamp(const CadesRoles& r, const std::vector<CallArg>& args, JsonValue* op) {
    std::string service = ArgUtf8(args, r.service);
    if (!service.empty())
        op->Add("timeStamp", JsonValue::Object().Add("service", JsonValue::String(service)));
}

// AddCadesOperation: what the prompt of a CAdES signing shows besides the certificate.
void AddCadesOperation(const CadesRoles& r, const std::vector<CallArg>& args, JsonValue* op) {
    const bool batch = std::u16string_view(r.name) == u"SignBatch";
    if (batch) {
        op->Add("content", BatchContent(ArgText(args[r.content]), ArgUtf8(args, r.algorithm)));
    } else if (r.digest >= 0) {
        op->Add("content",
                DigestContent(ScriptBytes(ArgText(args[r.digest])), ArgUtf8(args, r.algorithm)));
    } else {
        std::vector<BYTE> content = ScriptBytes(ArgText(args[r.content]));
        bool inside = r.signed_message >= 0 && content.empty();
        op->Add("content", inside
                               ? SignedMessageContent(ScriptBytes(ArgText(args[r.signed_message])))
                               : DataContent(content));
    }
    if (r.detached >= 0 && args[r.detached].kind == CallArg::kBool)
        op->Add("detached", JsonValue::Bool(args[r.detached].flag));
    AddTimeStamp(r, args, op);
}

// InferredCause: why a call that showed no box failed, found as the control finds it: no
// certificate of the user's for a signer's thumbprint; for an encryption no message bytes, or
// no parameter that is a certificate. "" when none of these.
std::string InferredCause(const Incoming& in) {
    if ((in.method == u"SignUTF8TextMsg" || in.method == u"SignFile") && in.args.size() > 1)
        return SignerCertificate(ArgText(in.args[1])).type == JsonValue::kNull
                   ? "CertificateNotFound"
                   : "";
    if (const CadesRoles* r = CadesRolesOf(in.method);
        r && r->thumb >= 0 && static_cast<size_t>(r->thumb) < in.args.size())
        return SignerCertificate(ArgText(in.args[r->thumb])).type == JsonValue::kNull
                   ? "CertificateNotFound"
                   : "";
    if (in.method != u"EncryptMessage" && in.method != u"EncryptMessageTwice") return "";
    if (in.args.empty() || ScriptBytes(ArgText(in.args[0])).empty()) return "InvalidBase64";
    for (size_t i = 1; i < in.args.size(); ++i) {
        std::vector<BYTE> der = ScriptBytes(ArgText(in.args[i]));
        if (der.empty()) continue;
        PCCERT_CONTEXT cert = CertCreateCertificateContext(
            X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        if (cert) {
            CertFreeCertificateContext(cert);
            return "";
        }
    }
    return "NoRecipient";
}

// FailureValue: what the method returns when it fails, for pages that test the value.
JsonValue FailureValue(const Func* f) {
    if (f && f->vtRet == VT_BSTR) return JsonValue::String("");
    if (f && f->vtRet == VT_BOOL) return JsonValue::Bool(false);
    return JsonValue::Null();
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

HostSession::Prompt::Prompt(HostSession* session, const std::string& origin)
    : session_(session), saved_(session->prompt_origin_) {
    session_->prompt_origin_ = origin;
}

HostSession::Prompt::~Prompt() { session_->prompt_origin_ = saved_; }

HostSession::HostSession(FrameReader* reader, Writer writer)
    : reader_(reader), writer_(std::move(writer)) {}

HostSession::~HostSession() = default;

int HostSession::Run() {
    PLATFORM_UI_BACKEND backend{};
    backend.context = this;
    backend.ShowMessageBox = ShowMessageBox;
    backend.ViewCertificate = ViewCertificate;
    backend.AskPin = AskPin;
    PlatformSetUiBackend(&backend);
    Incoming in;
    while (!output_failed_ && Next(&in)) Handle(in);
    control_.reset();
    PlatformSetUiBackend(nullptr);
    return 0;
}

bool HostSession::Read(Incoming* in) {
    std::string frame;
    FrameReader::Result r = reader_->Next(&frame);
    if (r == FrameReader::kEnd) {
        if (pin_waiting_) WipeString(&frame);
        input_ended_ = true;
        return false;
    }
    *in = IncomingFromFrame(r, frame);
    // The frame of a PIN holds it as typed.
    if (pin_waiting_ || in->kind == Incoming::kPin) WipeString(&frame);
    return true;
}

bool HostSession::Next(Incoming* in) {
    if (!queue_.empty()) {
        *in = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= in->bytes;
        return true;
    }
    if (input_ended_) return false;
    return Read(in);
}

void HostSession::Handle(Incoming& in) {
    if (mismatch_ && (in.kind == Incoming::kCall || in.kind == Incoming::kDescribe ||
                      in.kind == Incoming::kPickCertificate)) {
        SendError(in.id, "VersionMismatch",
                  "the extension and morvell-host speak different protocol versions: update "
                  "both to the same Morvell release");
        return;
    }
    switch (in.kind) {
        case Incoming::kCall:
            Call(in);
            break;
        case Incoming::kDescribe: {
            std::string origin;
            Decision decision;
            if (Standing(in, &origin, &decision)) Describe(in, origin);
            break;
        }
        case Incoming::kPickCertificate:
            PickCertificate(in);
            break;
        case Incoming::kHello:
            Hello(in);
            break;
        case Incoming::kBad:
            SendError(in.id, "BadRequest", in.why);
            break;
        case Incoming::kSkip:
            std::fprintf(stderr, "morvell-host: a frame skipped: %s\n", in.why.c_str());
            break;
        default:
            // An answer to nothing that waits (a late or repeated one).
            std::fprintf(stderr,
                         "morvell-host: an answer for message %lld that nothing waits for\n",
                         static_cast<long long>(in.id));
            break;
    }
}

void HostSession::Hello(const Incoming& in) {
    if (mismatch_ || in.protocol != kProtocolVersion) {
        // Refused for good: a port of another protocol would misread every answer.
        mismatch_ = true;
        codes_ = false;
        SendError(in.id, "VersionMismatch",
                  "the extension " + (in.version.empty() ? std::string() : in.version + " ") +
                      "speaks protocol " + std::to_string(in.protocol) + ", morvell-host " +
                      MORVELL_HOST_VERSION + " speaks " + std::to_string(kProtocolVersion) +
                      ": update both to the same Morvell release");
        return;
    }
    codes_ = true;
    Send(in.id, JsonValue::Object()
                    .Add("host", JsonValue::String(MORVELL_HOST_VERSION))
                    .Add("protocol", JsonValue::Int(kProtocolVersion)));
}

void HostSession::AddStatus(int64_t id, const std::string& code, JsonValue* into) const {
    into->Add("code", JsonValue::String(code));
    JsonValue messages = JsonValue::Array();
    if (id == boxes_call_)
        for (const std::string& text : boxes_) messages.items.push_back(JsonValue::String(text));
    into->Add("messages", std::move(messages));
}

bool HostSession::Standing(const Incoming& in, std::string* origin, Decision* decision) {
    std::string why;
    auto refuse = [&](const std::string& text) {
        SendError(in.id, "OriginNotAllowed", text);
        return false;
    };
    if (!NormalizeOrigin(in.origin, origin, &why)) return refuse("the origin is not valid: " + why);
    if (!MayBeAllowed(*origin))
        return refuse(
            *origin +
            " cannot be allowed: only https origins, http://127.0.0.1 and http://localhost");
    if (refused_.count(*origin)) return refuse(*origin + " was refused");
    // A store that cannot be read may hold a denial: refused, never asked about again. The
    // store is opened anew at the next request.
    *decision = Decision::kUndecided;
    if (!store_) store_ = OriginStore::Open(&why);
    if (!store_) return refuse("the origins store cannot be opened: " + why);
    if (!store_->Lookup(*origin, decision)) {
        store_.reset();
        return refuse("the origins store cannot be read");
    }
    if (*decision == Decision::kDeny) return refuse(*origin + " is denied");
    return true;
}

bool HostSession::AskConsent(int64_t id, const std::string& origin, const JsonValue* operation) {
    JsonValue prompt = JsonValue::Object().Add("origin", JsonValue::String(origin));
    if (operation) prompt.Add("operation", *operation);
    Write(SerializeJson(
        JsonValue::Object().Add("id", JsonValue::Int(id)).Add("consentPrompt", std::move(prompt))));
    Incoming answer;
    bool answered;
    {
        Prompt open(this, origin);
        current_ = id;
        answered = WaitFor({Incoming::kConsent}, &answer);
        current_ = 0;
    }
    if (!answered) return false;
    switch (answer.consent) {
        case Incoming::kOnce:
            return true;
        case Incoming::kAlways: {
            Decision after = Decision::kUndecided;
            if (!store_ || !store_->SetAllowUnlessDenied(origin, &after)) {
                std::fprintf(stderr,
                             "morvell-host: %s cannot be kept as allowed; allowed for this call\n",
                             origin.c_str());
                return true;
            }
            if (after == Decision::kDeny) {
                SendError(id, "OriginNotAllowed", origin + " is denied");
                return false;
            }
            return true;
        }
        case Incoming::kDismiss:
            // Nobody is left to answer: the call ends, the site is neither allowed nor refused.
            SendError(id, "UserCancelled", "the page that asked is gone");
            return false;
        case Incoming::kRefuse:
        default:
            refused_.insert(origin);
            SendError(id, "OriginNotAllowed", origin + " was refused");
            return false;
    }
}

bool HostSession::Confirm(int64_t id, const std::string& origin, JsonValue operation,
                          const JsonValue& failure) {
    Write(SerializeJson(JsonValue::Object()
                            .Add("id", JsonValue::Int(id))
                            .Add("operationPrompt", JsonValue::Object()
                                                        .Add("origin", JsonValue::String(origin))
                                                        .Add("operation", std::move(operation)))));
    Incoming answer;
    bool answered;
    {
        Prompt open(this, origin);
        current_ = id;
        answered = WaitFor({Incoming::kOperationConsent}, &answer);
        current_ = 0;
    }
    if (!answered) return false;
    if (!answer.allowed) {
        SendError(id, "UserCancelled", "the user cancelled the operation", &failure);
        return false;
    }
    return true;
}

bool HostSession::ChooseFile(int64_t id, const std::string& origin, const std::u16string& method,
                             FileDialog::Mode mode, const std::string& suggested,
                             std::vector<BYTE>* snapshot, const JsonValue& failure,
                             std::string* path, bool* replacing, JsonValue* content) {
    auto listing_frame = [&](JsonValue listing) {
        Write(SerializeJson(JsonValue::Object()
                                .Add("id", JsonValue::Int(id))
                                .Add("fileDialogListing", std::move(listing))));
    };
    Write(SerializeJson(
        JsonValue::Object()
            .Add("id", JsonValue::Int(id))
            .Add("fileDialog",
                 JsonValue::Object()
                     .Add("origin", JsonValue::String(origin))
                     .Add("method", JsonValue::String(Utf8FromUtf16(method)))
                     .Add("mode", JsonValue::String(mode == FileDialog::kOpen ? "open" : "save"))
                     .Add("suggestedName", JsonValue::String(suggested))
                     .Add("listing", dialog_.Start()))));
    Prompt open(this, origin);
    for (;;) {
        Incoming answer;
        current_ = id;
        bool answered = WaitFor({Incoming::kFileDialogList, Incoming::kFileDialogChosen}, &answer);
        current_ = 0;
        if (!answered) return false;
        if (answer.kind == Incoming::kFileDialogList) {
            listing_frame(dialog_.List(answer.directory));
            continue;
        }
        if (!answer.chosen) {
            SendError(id, "UserCancelled", "the user cancelled the file dialog", &failure);
            return false;
        }
        JsonValue listing;
        if (!dialog_.Choose(mode, answer.directory, answer.name, answer.replace, path, replacing,
                            &listing)) {
            listing_frame(std::move(listing));
            continue;
        }
        if (snapshot) {
            uint64_t size = 0;
            std::string sha256, why;
            if (!GrantedFileDigest(*path, &size, &sha256, &why, snapshot)) {
                JsonValue again = dialog_.List(answer.directory);
                if (again.Find("error") == nullptr)
                    again.Add("error", JsonValue::String(answer.name + ": " + why));
                listing_frame(std::move(again));
                continue;
            }
            *content = FileContent(BaseName(*path), size, sha256);
        }
        return true;
    }
}

bool HostSession::StillAllowed(int64_t id, const std::string& origin) {
    Decision decision = Decision::kUndecided;
    if (!store_ || !store_->Lookup(origin, &decision)) {
        store_.reset();
        SendError(id, "OriginNotAllowed", "the origins store cannot be read");
        return false;
    }
    if (decision == Decision::kDeny) {
        SendError(id, "OriginNotAllowed", origin + " is denied");
        return false;
    }
    return true;
}

void HostSession::Call(Incoming& in) {
    std::string origin;
    Decision decision;
    if (!Standing(in, &origin, &decision)) return;
    const Func* func = FindMethod(in.method);
    if (func) in.method = func->name;  // the control resolves it to the same member
    FileDialog::Mode mode;
    int file_at = FilePosition(func, &mode);
    const CadesRoles* cades = func ? CadesRolesOf(func->name) : nullptr;
    bool signs = Is(func, u"SignUTF8TextMsg") || Is(func, u"SignFile") || (cades && cades->signs);
    bool decrypts = Is(func, u"DecryptMessage");
    JsonValue failure = FailureValue(func);

    const FileObject* file_object = nullptr;
    for (const FileObject& f : in.files) {
        if (!Is(func, u"SignFile") || f.index != 0) {
            SendError(in.id, "PathNotAllowed",
                      "a file object is taken only as the file of SignFile (params[" +
                          std::to_string(f.index) + "])");
            return;
        }
        file_object = &f;
    }
    bool consented = decision == Decision::kAllow;
    bool prompted = false;
    if (!func || !Coerce(func, &in.args, file_object ? 0 : -1)) {
        // The dispatch layer refuses it (an unknown method, a wrong count or type); the origin
        // must still be admitted to learn that.
        if (!consented && !AskConsent(in.id, origin, nullptr)) return;
        if (!consented && !StillAllowed(in.id, origin)) return;
        Run(in, origin, nullptr, false, false, failure);
        return;
    }

    std::string suggested;
    if (file_at >= 0 && !file_object) {
        const CallArg& a = in.args[file_at];
        if (a.kind == CallArg::kString && !a.text.empty()) {
            suggested = Utf8FromUtf16(a.text);
            if (!IsPlainName(suggested)) {
                SendError(in.id, "PathNotAllowed",
                          "a page names no file on the user's disk, only a file name the dialog "
                          "suggests (params[" +
                              std::to_string(file_at) + "])");
                return;
            }
        }
    }
    if (cades) {
        // Refused before anyone is asked: what the user would be shown must be what is done.
        std::string why;
        if (cades->service >= 0 && !ServiceAddressOk(ArgText(in.args[cades->service]), &why)) {
            SendError(in.id, "BadRequest", why);
            return;
        }
        if (Is(func, u"SignBatch") &&
            BatchItems(ArgText(in.args[cades->content])) > kMaxBatchItems) {
            SendError(in.id, "BadRequest", "a batch holds at most 10000 items");
            return;
        }
    }
    // Without an address EnhanceSignature contacts nothing (the control refuses it itself).
    bool stamps = Is(func, u"EnhanceSignature") && !ArgUtf8(in.args, cades->service).empty();
    bool operation = signs || decrypts || stamps;
    if (!consented && !operation) {
        if (!AskConsent(in.id, origin, nullptr)) return;
        consented = prompted = true;
    }

    std::string path;
    bool write = false, replacing = false;
    PrivateCopy copy;
    struct CopyScope {  // the copy's pointer goes with the copy, on every return
        HostSession* session;
        ~CopyScope() { session->copy_ = nullptr, session->copy_call_ = 0; }
    } copy_scope{this};
    JsonValue content;
    if (file_object) {
        std::vector<BYTE> bytes;
        if (!StrictBase64(file_object->base64, &bytes)) {
            SendError(in.id, "BadRequest", "the file's base64 is not standard Base64");
            return;
        }
        if (!file_object->name.empty() && !IsPlainName(file_object->name)) {
            SendError(in.id, "PathNotAllowed", "a file object's name is a name, not a path");
            return;
        }
        std::string why;
        if (!copy.Write(bytes, &why)) {
            SendError(in.id, "DISP_E_EXCEPTION", why);
            return;
        }
        copy_ = &copy;
        copy_call_ = in.id;
        path = copy.path();
        content =
            FileContent(file_object->name, bytes.size(), Sha256Hex(bytes.data(), bytes.size()));
    } else if (file_at >= 0) {
        std::vector<BYTE> snapshot;
        if (!ChooseFile(in.id, origin, in.method, mode, suggested, signs ? &snapshot : nullptr,
                        failure, &path, &replacing, &content))
            return;
        write = mode == FileDialog::kSave;
        prompted = true;
        if (signs) {
            // The file is signed as it was read for its digest: a change made to it behind the
            // prompt signs nothing the user did not see.
            std::string why;
            if (!copy.Write(snapshot, &why)) {
                SendError(in.id, "DISP_E_EXCEPTION", why);
                return;
            }
            copy_ = &copy;
            copy_call_ = in.id;
            path = copy.path();
        }
    }
    if (file_at >= 0) in.args[file_at] = CallArg::String(platform::WideFromUtf8(path));

    if (operation) {
        JsonValue op = JsonValue::Object();
        op.Add("kind", JsonValue::String(signs    ? "sign"
                                         : stamps ? "timeStamp"
                                                  : "decrypt"))
            .Add("method", JsonValue::String(Utf8FromUtf16(in.method)));
        if (stamps) {
            op.Add("content",
                   SignaturesContent(ScriptBytes(ArgText(in.args[cades->signed_message]))));
            AddTimeStamp(*cades, in.args, &op);
        } else if (decrypts) {
            std::vector<BYTE> envelope = ScriptBytes(ArgText(in.args[0]));
            op.Add("certificate", RecipientCertificate(envelope))
                .Add("content",
                     JsonValue::Object()
                         .Add("type", JsonValue::String("message"))
                         .Add("size", JsonValue::Int(static_cast<int64_t>(envelope.size()))));
        } else if (cades) {
            op.Add("certificate", SignerCertificate(ArgText(in.args[cades->thumb])));
            AddCadesOperation(*cades, in.args, &op);
        } else {
            op.Add("certificate", SignerCertificate(ArgText(in.args[1])));
            op.Add("content", file_at >= 0 ? std::move(content)
                                           : DataContent(ScriptBytes(ArgText(in.args[0]))));
        }
        if (consented ? !Confirm(in.id, origin, std::move(op), failure)
                      : !AskConsent(in.id, origin, &op))
            return;
        prompted = true;
    }
    if (prompted && !StillAllowed(in.id, origin)) return;
    Run(in, origin, file_at >= 0 ? &path : nullptr, write, replacing, failure);
}

void HostSession::Run(const Incoming& in, const std::string& origin, const std::string* path,
                      bool write, bool replace, const JsonValue& failure) {
    current_ = in.id;  // a box raised while the control is made belongs to this call too
    call_origin_ = origin;
    call_method_ = in.method;
    pin_cancelled_ = false;
    boxes_.clear();
    boxes_call_ = in.id;
    CallOutcome out;
    if (EnsureControl(in.id)) {
        ScopedFileGrant grant(path, write, replace);
        out = control_->Call(in.method, in.args);
    }
    current_ = 0;
    call_origin_.clear();
    call_method_.clear();
    if (!control_) return;
    if (pin_cancelled_) {
        SendError(in.id, "UserCancelled", "the user cancelled the PIN prompt", &failure);
        return;
    }
    if (FAILED(out.hr)) {
        SendError(in.id, HResultName(out.hr), ErrorText(out, in));
        return;
    }
    JsonValue result;
    switch (out.type) {
        case VT_BSTR:
            result = JsonValue::String(Utf8FromUtf16(out.text));
            break;
        case VT_BOOL:
            result = JsonValue::Bool(out.flag != 0);
            break;
        case VT_I4:
            result = JsonValue::Int(out.number);
            break;
        default:
            break;  // no result: null
    }
    if (!codes_) {
        Send(in.id, result);
        return;
    }
    bool failed =
        failure.type != JsonValue::kNull && SerializeJson(result) == SerializeJson(failure);
    JsonValue status = JsonValue::Object();
    AddStatus(in.id, CodeForResult(boxes_, failed, failed ? InferredCause(in) : std::string()),
              &status);
    Send(in.id, result, &status);
}

bool HostSession::EnsureControl(int64_t id) {
    if (control_) return true;
    HRESULT hr = S_OK;
    control_ = ScriptHost::Create(&hr);
    if (!control_) {
        SendError(id, HResultName(hr), "the control cannot be created (run `morvell setup`)");
        return false;
    }
    return true;
}

void HostSession::Describe(const Incoming& in, const std::string& origin) {
    current_ = in.id;  // a box raised while the control is made
    call_origin_ = origin;
    bool made = EnsureControl(in.id);
    current_ = 0;
    call_origin_.clear();
    if (!made) return;
    if (!describe_) {
        ITypeInfo* info = nullptr;
        TYPEATTR* attr = nullptr;
        HRESULT hr = control_->dispatch()->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info);
        if (SUCCEEDED(hr)) hr = info->GetTypeAttr(&attr);
        if (FAILED(hr)) {
            if (info) info->Release();
            SendError(in.id, HResultName(hr), "the control has no type information");
            return;
        }
        JsonValue methods = JsonValue::Array();
        for (UINT i = 0; i < attr->cFuncs; ++i) {
            FUNCDESC* func = nullptr;
            if (FAILED(info->GetFuncDesc(i, &func))) continue;
            BSTR names[64] = {};
            UINT count = 0;
            info->GetNames(func->memid, names, 64, &count);
            if (count > 0) {
                JsonValue params = JsonValue::Array();
                for (UINT p = 1; p < count; ++p)
                    params.items.push_back(JsonValue::String(
                        Utf8FromUtf16(std::u16string_view(names[p], SysStringLen(names[p])))));
                JsonValue method = JsonValue::Object();
                method
                    .Add("name", JsonValue::String(Utf8FromUtf16(
                                     std::u16string_view(names[0], SysStringLen(names[0])))))
                    .Add("params", std::move(params));
                methods.items.push_back(std::move(method));
            }
            for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
            info->ReleaseFuncDesc(func);
        }
        info->ReleaseTypeAttr(attr);
        info->Release();
        describe_ = JsonValue::Object().Add("methods", std::move(methods));
    }
    Send(in.id, *describe_);
}

// PickCertificate: the user's certificates in MY listed in the extension's picker; the page gets
// the one the user picks, and nothing of the others.
void HostSession::PickCertificate(const Incoming& in) {
    std::string origin;
    Decision decision;
    if (!Standing(in, &origin, &decision)) return;
    if (decision != Decision::kAllow &&
        (!AskConsent(in.id, origin, nullptr) || !StillAllowed(in.id, origin)))
        return;
    std::vector<std::pair<std::string, std::string>> listed;  // thumbprint, Base64
    JsonValue list = JsonValue::Array();
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kCertEncoding, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    if (store != nullptr) {
        PCCERT_CONTEXT cert = nullptr;
        while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
            JsonValue entry = CertificateBrief(cert);
            const std::string thumbprint = entry.Find("thumbprint")->text;
            if (thumbprint.empty()) continue;
            entry.Add("state", JsonValue::String(ValidityState(cert)))
                .Add("privateKey", JsonValue::Bool(HasPrivateKey(cert)));
            listed.emplace_back(thumbprint, Base64(cert->pbCertEncoded, cert->cbCertEncoded));
            list.items.push_back(std::move(entry));
        }
        CertCloseStore(store, 0);
    }
    Write(SerializeJson(JsonValue::Object()
                            .Add("id", JsonValue::Int(in.id))
                            .Add("certificatePicker", JsonValue::Object()
                                                          .Add("origin", JsonValue::String(origin))
                                                          .Add("certificates", std::move(list)))));
    Incoming answer;
    bool answered;
    {
        Prompt open(this, origin);
        current_ = in.id;
        answered = WaitFor({Incoming::kCertificatePicked}, &answer);
        current_ = 0;
    }
    if (!answered) return;
    if (!answer.chosen) {
        SendError(in.id, "UserCancelled", "the user closed the certificate picker");
        return;
    }
    for (const auto& [thumbprint, base64] : listed) {
        if (thumbprint != answer.name) continue;
        Send(in.id, JsonValue::Object()
                        .Add("certificate", JsonValue::String(base64))
                        .Add("thumbprint", JsonValue::String(thumbprint)));
        return;
    }
    SendError(in.id, "BadRequest", "certificatePicked names no certificate of the list");
}

void HostSession::Queue(Incoming in) {
    std::string origin, why;
    if (!prompt_origin_.empty() && NormalizeOrigin(in.origin, &origin, &why) &&
        origin == prompt_origin_) {
        SendError(in.id, "PromptOpen", origin + " has a prompt open; answer it first");
        return;
    }
    if (queue_.size() >= kMaxQueued || queued_bytes_ + in.bytes > kMaxQueuedBytes) {
        SendError(in.id, "Busy",
                  "too many requests wait behind the running call (at most 16, 32 MiB)");
        return;
    }
    queued_bytes_ += in.bytes;
    queue_.push_back(std::move(in));
}

bool HostSession::WaitFor(std::initializer_list<Incoming::Kind> kinds, Incoming* answer) {
    const int64_t waiting = current_;
    while (!input_ended_ && !output_failed_) {
        Incoming in;
        if (!Read(&in)) break;
        bool wanted = false;
        for (Incoming::Kind k : kinds) wanted |= in.kind == k;
        if (wanted && in.id == waiting) {
            *answer = std::move(in);
            return true;
        }
        if (in.kind == Incoming::kCall || in.kind == Incoming::kDescribe ||
            in.kind == Incoming::kPickCertificate)
            Queue(std::move(in));
        else
            Handle(in);  // a bad frame is answered now; a stray answer is noted
    }
    return false;
}

int HostSession::ShowMessageBox(void* context, LPCWSTR caption, LPCWSTR text, UINT type) {
    auto* self = static_cast<HostSession*>(context);
    if (self->current_ != 0 && self->current_ == self->boxes_call_)
        self->boxes_.push_back(Wide(text));
    JsonValue box = JsonValue::Object();
    box.Add("origin", JsonValue::String(self->call_origin_))
        .Add("caption", JsonValue::String(Wide(caption)))
        .Add("icon", JsonValue::String(IconName(type)))
        .Add("text", JsonValue::String(Wide(text)))
        .Add("buttons", JsonValue::String("ok"));
    JsonValue message = JsonValue::Object();
    message.Add("id", JsonValue::Int(self->current_)).Add("messageBox", std::move(box));
    self->Write(SerializeJson(message));
    Incoming answer;
    // With the port gone the box counts as closed, so the call finishes what it stores.
    if (!self->WaitFor({Incoming::kMessageBoxClosed}, &answer)) return IDOK;
    return answer.button;
}

BOOL HostSession::ViewCertificate(void* context, const BYTE* encoded, DWORD size) {
    auto* self = static_cast<HostSession*>(context);
    JsonValue view = JsonValue::Object();
    view.Add("origin", JsonValue::String(self->call_origin_))
        .Add("source",
             JsonValue::String(self->call_method_ == u"ShowMyCertificate" ? "store" : "page"));
    if (!CertificateView(encoded, size, &view)) return FALSE;
    JsonValue message = JsonValue::Object();
    message.Add("id", JsonValue::Int(self->current_)).Add("certificateView", std::move(view));
    std::string text = SerializeJson(message);
    if (text.size() > kSingleFrameLimit) {
        // A certificate this large is shown by its fields alone, or not at all.
        auto& fields = message.members[1].second.members;
        fields.pop_back();  // base64
        text = SerializeJson(message);
        if (text.size() > kSingleFrameLimit) return FALSE;
    }
    self->Write(text);
    Incoming answer;
    self->WaitFor({Incoming::kCertificateViewClosed}, &answer);
    return TRUE;
}

BOOL HostSession::AskPin(void* context, UINT purpose, LPCWSTR container, int triesLeft, char* pin,
                         DWORD cbPin) {
    auto* self = static_cast<HostSession*>(context);
    if (self->current_ == 0 || pin == nullptr || cbPin == 0) return FALSE;
    self->Write(SerializeJson(
        JsonValue::Object()
            .Add("id", JsonValue::Int(self->current_))
            .Add("pinPrompt",
                 JsonValue::Object()
                     .Add("origin", JsonValue::String(self->call_origin_))
                     .Add("container", JsonValue::String(Wide(container)))
                     .Add("purpose",
                          JsonValue::String(purpose == PLATFORM_PIN_NEW ? "new" : "unlock"))
                     .Add("triesLeft", JsonValue::Int(triesLeft)))));
    Incoming answer;
    bool answered;
    {
        Prompt open(self, self->call_origin_);
        self->pin_waiting_ = true;
        answered = self->WaitFor({Incoming::kPin}, &answer);
        self->pin_waiting_ = false;
    }
    if (!answered) return FALSE;
    const std::string& typed = answer.pin.text();
    if (!answer.chosen || typed.size() >= cbPin || typed.find('\0') != std::string::npos) {
        if (answer.chosen)
            std::fprintf(stderr, "morvell-host: a PIN longer than %u bytes or with a NUL refused\n",
                         static_cast<unsigned>(cbPin - 1));
        self->pin_cancelled_ = true;
        return FALSE;
    }
    std::memcpy(pin, typed.data(), typed.size());
    pin[typed.size()] = '\0';
    answer.pin.Wipe();
    return TRUE;
}

void HostSession::Answering(int64_t id) {
    if (copy_ == nullptr || id != copy_call_) return;
    copy_->Remove();
    copy_ = nullptr;
    copy_call_ = 0;
}

void HostSession::Send(int64_t id, const JsonValue& value, const JsonValue* status) {
    Answering(id);
    std::string text;
    text.reserve(64);
    text += "{\"id\":" + std::to_string(id) + ",\"result\":";
    text += SerializeJson(value);
    if (status) {
        text += ",\"status\":";
        text += SerializeJson(*status);
    }
    text += '}';
    if (text.size() <= kSingleFrameLimit) {
        Write(text);
        return;
    }
    std::vector<std::string_view> parts = SplitUtf8(text, kPartSize);
    for (size_t i = 0; i < parts.size() && !output_failed_; ++i) {
        std::string frame = "{\"id\":" + std::to_string(id) + ",\"part\":";
        AppendJsonString(&frame, parts[i]);
        frame += i + 1 < parts.size() ? ",\"more\":true}" : ",\"more\":false}";
        Write(frame);
    }
}

void HostSession::SendError(int64_t id, const std::string& name, const std::string& message,
                            const JsonValue* failure) {
    Answering(id);
    JsonValue error = JsonValue::Object();
    error.Add("name", JsonValue::String(name)).Add("message", JsonValue::String(message));
    if (failure) error.Add("failureValue", *failure);
    if (codes_) {
        static const std::vector<std::string> none;
        AddStatus(id, CodeForError(name, id == boxes_call_ ? boxes_ : none), &error);
    }
    JsonValue answer = JsonValue::Object();
    answer.Add("id", id > 0 ? JsonValue::Int(id) : JsonValue::Null())
        .Add("error", std::move(error));
    Write(SerializeJson(answer));
}

void HostSession::Write(const std::string& json) {
    if (output_failed_) return;
    if (!writer_(json)) output_failed_ = true;  // the browser closed the port
}

}  // namespace morvell::browser
