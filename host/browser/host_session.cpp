// host_session.cpp — serving one extension port.
#include "host_session.h"

#include <platform_host.h>
#include <windows.h>
#include <wincrypt.h>
#include <winuser.h>

#include <nettle/base64.h>

#include <cstdio>

#include "cli_ui.h"

namespace morvell::browser {
namespace {

std::string Base64(const BYTE* p, size_t n) {
    std::string out(BASE64_ENCODE_RAW_LENGTH(n), '\0');
    base64_encode_raw(out.data(), n, p);
    return out;
}

std::string TimeText(const FILETIME& t) {
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&t, &st)) return "";
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02uZ", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond);
    return buf;
}

// CertificateView: the fields the extension's certificate page shows; false when the bytes
// are not a certificate.
bool CertificateView(const BYTE* der, DWORD size, JsonValue* view) {
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, size);
    if (cert == nullptr) return false;
    const CERT_INFO* info = cert->pCertInfo;
    BYTE hash[20];
    DWORD n = sizeof hash;
    std::string thumbprint;
    if (CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash, &n))
        thumbprint = Hex(hash, n, false);
    *view = JsonValue::Object();
    view->Add("subject", JsonValue::String(NameText(info->Subject)))
        .Add("issuer", JsonValue::String(NameText(info->Issuer)))
        .Add("serialNumber",
             JsonValue::String(Hex(info->SerialNumber.pbData, info->SerialNumber.cbData, true)))
        .Add("notBefore", JsonValue::String(TimeText(info->NotBefore)))
        .Add("notAfter", JsonValue::String(TimeText(info->NotAfter)))
        .Add("thumbprint", JsonValue::String(thumbprint))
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

}  // namespace

HostSession::HostSession(FrameReader* reader, Writer writer)
    : reader_(reader), writer_(std::move(writer)) {}

HostSession::~HostSession() = default;

int HostSession::Run() {
    PLATFORM_UI_BACKEND backend{};
    backend.context = this;
    backend.ShowMessageBox = ShowMessageBox;
    backend.ViewCertificate = ViewCertificate;
    PlatformSetUiBackend(&backend);
    Incoming in;
    while (!output_failed_ && Next(&in)) Handle(in);
    control_.reset();
    PlatformSetUiBackend(nullptr);
    return 0;
}

bool HostSession::Next(Incoming* in) {
    if (!queue_.empty()) {
        *in = std::move(queue_.front());
        queue_.pop_front();
        return true;
    }
    if (input_ended_) return false;
    std::string frame;
    FrameReader::Result r = reader_->Next(&frame);
    if (r == FrameReader::kEnd) {
        input_ended_ = true;
        return false;
    }
    *in = IncomingFromFrame(r, frame);
    return true;
}

void HostSession::Handle(const Incoming& in) {
    switch (in.kind) {
        case Incoming::kCall:
            if (Admit(in)) Call(in);
            break;
        case Incoming::kDescribe:
            if (Admit(in)) Describe(in);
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

bool HostSession::Admit(const Incoming& in) {
    std::string origin, why;
    auto refuse = [&](const std::string& text) {
        SendError(in.id, "OriginNotAllowed", text);
        return false;
    };
    if (!NormalizeOrigin(in.origin, &origin, &why))
        return refuse("the origin is not valid: " + why);
    if (!MayBeAllowed(origin))
        return refuse(
            origin +
            " cannot be allowed: only https origins, http://127.0.0.1 and http://localhost");
    if (refused_.count(origin)) return refuse(origin + " was refused");
    // A store that cannot be read may hold a denial: refused, never asked about again. The
    // store is opened anew at the next request.
    Decision decision = Decision::kUndecided;
    if (!store_) store_ = OriginStore::Open(&why);
    if (!store_) return refuse("the origins store cannot be opened: " + why);
    if (!store_->Lookup(origin, &decision)) {
        store_.reset();
        return refuse("the origins store cannot be read");
    }
    if (decision == Decision::kDeny) return refuse(origin + " is denied");
    if (decision == Decision::kAllow || once_.count(origin)) return true;

    current_ = in.id;
    JsonValue prompt = JsonValue::Object();
    prompt.Add("id", JsonValue::Int(in.id))
        .Add("consentPrompt", JsonValue::Object().Add("origin", JsonValue::String(origin)));
    Write(SerializeJson(prompt));
    Incoming answer;
    bool answered = WaitFor(Incoming::kConsent, &answer);
    current_ = 0;
    if (!answered) return false;
    switch (answer.consent) {
        case Incoming::kOnce:
            once_.insert(origin);
            return true;
        case Incoming::kAlways:
            if (!store_ || !store_->Set(origin, Decision::kAllow)) {
                std::fprintf(stderr,
                             "morvell-host: %s cannot be kept as allowed; allowed for now\n",
                             origin.c_str());
                once_.insert(origin);
            }
            return true;
        case Incoming::kRefuse:
        default:
            refused_.insert(origin);
            return refuse(origin + " was refused");
    }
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

void HostSession::Call(const Incoming& in) {
    current_ = in.id;  // a box raised while the control is made belongs to this call too
    CallOutcome out;
    if (EnsureControl(in.id)) out = control_->Call(in.method, in.args);
    current_ = 0;
    if (!control_) return;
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
    Send(in.id, result);
}

void HostSession::Describe(const Incoming& in) {
    current_ = in.id;
    bool made = EnsureControl(in.id);
    current_ = 0;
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

bool HostSession::WaitFor(Incoming::Kind kind, Incoming* answer) {
    while (!input_ended_ && !output_failed_) {
        std::string frame;
        FrameReader::Result r = reader_->Next(&frame);
        if (r == FrameReader::kEnd) {
            input_ended_ = true;
            break;
        }
        Incoming in = IncomingFromFrame(r, frame);
        if (in.kind == kind && in.id == current_) {
            *answer = std::move(in);
            return true;
        }
        if (in.kind == Incoming::kCall || in.kind == Incoming::kDescribe)
            queue_.push_back(std::move(in));
        else
            Handle(in);  // a bad frame is answered now; a stray answer is noted
    }
    return false;
}

int HostSession::ShowMessageBox(void* context, LPCWSTR caption, LPCWSTR text, UINT type) {
    auto* self = static_cast<HostSession*>(context);
    JsonValue box = JsonValue::Object();
    box.Add("caption", JsonValue::String(Wide(caption)))
        .Add("icon", JsonValue::String(IconName(type)))
        .Add("text", JsonValue::String(Wide(text)))
        .Add("buttons", JsonValue::String("ok"));
    JsonValue message = JsonValue::Object();
    message.Add("id", JsonValue::Int(self->current_)).Add("messageBox", std::move(box));
    self->Write(SerializeJson(message));
    Incoming answer;
    // With the port gone the box counts as closed, so the call finishes what it stores.
    if (!self->WaitFor(Incoming::kMessageBoxClosed, &answer)) return IDOK;
    return answer.button;
}

BOOL HostSession::ViewCertificate(void* context, const BYTE* encoded, DWORD size) {
    auto* self = static_cast<HostSession*>(context);
    JsonValue view;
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
    self->WaitFor(Incoming::kCertificateViewClosed, &answer);
    return TRUE;
}

void HostSession::Send(int64_t id, const JsonValue& value) {
    std::string text;
    text.reserve(64);
    text += "{\"id\":" + std::to_string(id) + ",\"result\":";
    text += SerializeJson(value);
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

void HostSession::SendError(int64_t id, const std::string& name, const std::string& message) {
    JsonValue answer = JsonValue::Object();
    answer.Add("id", id > 0 ? JsonValue::Int(id) : JsonValue::Null())
        .Add("error", JsonValue::Object()
                          .Add("name", JsonValue::String(name))
                          .Add("message", JsonValue::String(message)));
    Write(SerializeJson(answer));
}

void HostSession::Write(const std::string& json) {
    if (output_failed_) return;
    if (!writer_(json)) output_failed_ = true;  // the browser closed the port
}

}  // namespace morvell::browser
