// limit_cases.cpp
#include "limit_cases.h"

#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <objbase.h>
#include <platform_host.h>

#include "ca.h"
#include "setup.h"
#include "temp_dir.h"

namespace morvell::limits {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const char kSignedData[] = "Limits: the data of the small signed message and envelope.";

std::vector<std::string>* g_boxes = nullptr;

int RecordBox(void*, LPCWSTR, LPCWSTR text, UINT) {
    if (g_boxes) g_boxes->push_back(text ? platform::Utf8FromWide(std::u16string(text)) : "");
    return IDOK;
}

std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 151 + seed * 11 + (i >> 9)) & 0xff);
    return s;
}

// Base64 in 76-character lines joined by CR LF, the control's own layout.
std::string Base64Lines(const std::string& bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    s.reserve(bytes.size() / 57 * 78 + 80);
    size_t line = 0;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16;
        size_t n = std::min<size_t>(3, bytes.size() - i);
        if (n > 1) v |= (unsigned char)bytes[i + 1] << 8;
        if (n > 2) v |= (unsigned char)bytes[i + 2];
        if (line == 76) {
            s += "\r\n";
            line = 0;
        }
        s += a[v >> 18];
        s += a[(v >> 12) & 63];
        s += n > 1 ? a[(v >> 6) & 63] : '=';
        s += n > 2 ? a[v & 63] : '=';
        line += 4;
    }
    return s;
}

// Every alphabet character gives six bits; everything else is skipped.
std::string FromBase64(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+'             ? 62
                : c == '/'             ? 63
                                       : -1;
        if (v < 0) continue;
        acc = (acc << 6) | (unsigned)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xff);
        }
    }
    return out;
}

// ---- DER, just enough to take a message apart and put it back together ---------------------

std::string Header(unsigned char tag, size_t len) {
    std::string h(1, (char)tag);
    if (len < 128) {
        h += (char)len;
        return h;
    }
    std::string n;
    for (size_t v = len; v; v >>= 8) n.insert(n.begin(), char(v & 0xff));
    h += char(0x80 | n.size());
    return h + n;
}

std::string Tlv(unsigned char tag, const std::string& content) {
    return Header(tag, content.size()) + content;
}

struct Element {
    unsigned char tag = 0;
    size_t begin = 0;  // of the header
    size_t body = 0;   // of the contents
    size_t end = 0;
    std::string whole(const std::string& s) const { return s.substr(begin, end - begin); }
    std::string contents(const std::string& s) const { return s.substr(body, end - body); }
};

// The elements one after another in s[from, to); empty on anything malformed.
std::vector<Element> Children(const std::string& s, size_t from, size_t to) {
    std::vector<Element> out;
    size_t at = from;
    while (at < to) {
        if (at + 2 > to) return {};
        Element e;
        e.tag = (unsigned char)s[at];
        e.begin = at;
        size_t len = (unsigned char)s[at + 1], p = at + 2;
        if (len & 0x80) {
            size_t n = len & 0x7f;
            if (n == 0 || n > 4 || p + n > to) return {};
            len = 0;
            for (size_t i = 0; i < n; ++i) len = len << 8 | (unsigned char)s[p + i];
            p += n;
        }
        if (p + len > to) return {};
        e.body = p;
        e.end = p + len;
        out.push_back(e);
        at = e.end;
    }
    return out;
}

std::vector<Element> Children(const std::string& s, const Element& e) {
    return Children(s, e.body, e.end);
}

// The inner structure of a ContentInfo: its type OID element and its [0] content's element.
bool OpenContentInfo(const std::string& der, Element* oid, Element* inner) {
    std::vector<Element> top = Children(der, 0, der.size());
    if (top.size() != 1) return false;
    std::vector<Element> ci = Children(der, top[0]);
    if (ci.size() != 2 || ci[1].tag != 0xa0) return false;
    std::vector<Element> wrapped = Children(der, ci[1]);
    if (wrapped.size() != 1 || wrapped[0].tag != 0x30) return false;
    *oid = ci[0];
    *inner = wrapped[0];
    return true;
}

std::string ContentInfo(const std::string& oid_tlv, const std::string& inner_contents) {
    return Tlv(0x30, oid_tlv + Tlv(0xa0, Tlv(0x30, inner_contents)));
}

// `depth` elements of `tag`, each holding the next, around `innermost`, built outside-in
// so that the cost stays linear in the depth.
std::string Nested(unsigned char tag, size_t depth, const std::string& innermost) {
    std::vector<size_t> sizes(depth + 1);
    sizes[0] = innermost.size();
    for (size_t i = 1; i <= depth; ++i) sizes[i] = sizes[i - 1] + Header(tag, sizes[i - 1]).size();
    std::string out;
    out.reserve(sizes[depth]);
    for (size_t i = depth; i >= 1; --i) out += Header(tag, sizes[i - 1]);
    return out + innermost;
}

// A SignedData with the signer repeated: every copy names the user's certificate and carries
// the same good signature.
std::string WithSigners(const std::string& signed_der, size_t count) {
    Element oid, sd;
    if (!OpenContentInfo(signed_der, &oid, &sd)) return "";
    std::vector<Element> parts = Children(signed_der, sd);
    if (parts.empty() || parts.back().tag != 0x31) return "";
    std::vector<Element> signers = Children(signed_der, parts.back());
    if (signers.size() != 1) return "";
    std::string inner;
    for (size_t i = 0; i + 1 < parts.size(); ++i) inner += parts[i].whole(signed_der);
    std::string one = signers[0].whole(signed_der), all;
    all.reserve(one.size() * count);
    for (size_t i = 0; i < count; ++i) all += one;
    return ContentInfo(oid.whole(signed_der), inner + Tlv(0x31, all));
}

// An EnvelopedData with `count - 1` recipients whose serial numbers name no certificate, and
// the user's own recipient last.
std::string WithRecipients(const std::string& envelope_der, size_t count) {
    Element oid, ed;
    if (!OpenContentInfo(envelope_der, &oid, &ed)) return "";
    std::vector<Element> parts = Children(envelope_der, ed);
    size_t set = 0;
    while (set < parts.size() && parts[set].tag != 0x31) ++set;
    if (set == parts.size()) return "";
    std::vector<Element> recipients = Children(envelope_der, parts[set]);
    if (recipients.size() != 1) return "";
    std::vector<Element> ktri = Children(envelope_der, recipients[0]);
    if (ktri.size() != 4) return "";
    std::vector<Element> rid = Children(envelope_der, ktri[1]);
    if (rid.size() != 2 || rid[1].tag != 0x02) return "";
    std::string all;
    for (size_t i = 0; i + 1 < count; ++i) {
        std::string serial = rid[1].contents(envelope_der);
        serial[serial.size() - 1] ^= 0x5a;
        serial += char(i & 0xff);  // longer, so never the user's
        serial += char((i >> 8) & 0xff);
        std::string decoy_rid = Tlv(0x30, rid[0].whole(envelope_der) + Tlv(0x02, serial));
        all += Tlv(0x30, ktri[0].whole(envelope_der) + decoy_rid + ktri[2].whole(envelope_der) +
                             ktri[3].whole(envelope_der));
    }
    all += recipients[0].whole(envelope_der);
    std::string inner;
    for (size_t i = 0; i < parts.size(); ++i)
        inner += i == set ? Tlv(0x31, all) : parts[i].whole(envelope_der);
    return ContentInfo(oid.whole(envelope_der), inner);
}

// A SignedData whose content is `depth` nested constructed OCTET STRINGs.
std::string SignedNestedOctets(size_t depth) {
    const std::string signed_oid = Tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02");
    const std::string data_oid = Tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01");
    std::string content = Nested(0x24, depth, Tlv(0x04, "A"));
    std::string encap = Tlv(0x30, data_oid + Tlv(0xa0, content));
    return ContentInfo(signed_oid, Tlv(0x02, "\x01") + Tlv(0x31, "") + encap + Tlv(0x31, ""));
}

// The user's envelope with its encrypted content replaced by `depth` nested constructed
// OCTET STRINGs.
std::string EnvelopeNestedOctets(const std::string& envelope_der, size_t depth) {
    Element oid, ed;
    if (!OpenContentInfo(envelope_der, &oid, &ed)) return "";
    std::vector<Element> parts = Children(envelope_der, ed);
    std::string inner;
    for (const Element& p : parts) {
        if (p.tag != 0x30) {
            inner += p.whole(envelope_der);
            continue;
        }
        std::vector<Element> eci = Children(envelope_der, p);  // type, algorithm, [0] content
        if (eci.size() < 2) return "";
        inner += Tlv(0x30, eci[0].whole(envelope_der) + eci[1].whole(envelope_der) +
                               Tlv(0xa0, Nested(0x24, depth, Tlv(0x04, "A"))));
    }
    return ContentInfo(oid.whole(envelope_der), inner);
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
}

size_t StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0)
            return std::strtoul(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}

double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

std::string Boxes(const Outcome& o) {
    std::string s = "boxes:";
    for (const std::string& b : o.boxes) s += " [" + b + "]";
    return s;
}

// Checks shared by the cases.
std::string ExpectBoxes(const Outcome& o, const std::vector<std::string>& boxes) {
    if (o.hr != S_OK) return "call failed with HRESULT " + std::to_string((long)o.hr);
    return o.boxes == boxes ? "" : "unexpected " + Boxes(o);
}

const char kFalseReport[] =
    "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<root>\r\n\t<SignRes>\r\n"
    "\t\t<Valid>false</Valid>\r\n\t\t<Content></Content>\r\n\t\t<SignersCerts>\r\n"
    "\t\t</SignersCerts>\r\n\t</SignRes>\r\n</root>";
const char kBadSignature[] = "Подпись отсутствует или искажена.";

std::function<std::string(const Outcome&)> FalseReport() {
    return [](const Outcome& o) -> std::string {
        if (std::string e = ExpectBoxes(o, {kBadSignature}); !e.empty()) return e;
        return o.text == kFalseReport ? "" : "not the false report: " + o.text.substr(0, 200);
    };
}

std::function<std::string(const Outcome&)> EmptySilently() {
    return [](const Outcome& o) -> std::string {
        if (std::string e = ExpectBoxes(o, {}); !e.empty()) return e;
        return o.text.empty() ? "" : "a result where none was due";
    };
}

}  // namespace

LimitBench::LimitBench() {
    if (const char* h = getenv("MORVELL_HOME")) {
        had_home_ = true;
        saved_home_ = h;
    }
    std::string tmpl_path = morvell::test::TempPattern("morvell-limits");
    char* tmpl = tmpl_path.data();
    if (mkdtemp(tmpl)) dir_ = tmpl;
    g_boxes = new std::vector<std::string>;
    PLATFORM_UI_BACKEND backend{};
    backend.ShowMessageBox = RecordBox;
    PlatformSetUiBackend(&backend);
}

LimitBench::~LimitBench() {
    if (host_) {
        host_.reset();
        CoUninitialize();
    }
    PlatformSetUiBackend(nullptr);
    delete g_boxes;
    g_boxes = nullptr;
    if (had_home_)
        setenv("MORVELL_HOME", saved_home_.c_str(), 1);
    else
        unsetenv("MORVELL_HOME");
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool LimitBench::Ready(std::string* error) {
    if (dir_.empty()) return *error = "no temporary directory", false;
    const std::string home = dir_ + "/profile";
    setenv("MORVELL_HOME", home.c_str(), 1);
    unsetenv("MORVELL_CODEPAGE");
    std::vector<SetupStep> steps;
    if (!Setup(&steps, error)) return false;
    // The CA commands print thumbprints; the user's is read back from the store below.
    std::fflush(stdout);
    char ca[] = "ca", init[] = "init", enrol[] = "enrol", c_opt[] = "--container",
         c_val[] = "limits-user", s_opt[] = "--subject",
         s_val[] = "CN=Limits User,O=Morvell Test,C=RU";
    char* init_argv[] = {init, nullptr};
    char* enrol_argv[] = {enrol, c_opt, c_val, s_opt, s_val, nullptr};
    (void)ca;
    if (RunCa(1, init_argv) != 0) return *error = "ca init failed", false;
    if (RunCa(5, enrol_argv) != 0) return *error = "ca enrol failed", false;
    std::fflush(stdout);

    HCERTSTORE my =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    if (!my) return *error = "MY cannot be opened", false;
    if (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(my, nullptr)) {
        cert_der_.assign((const char*)cert->pbCertEncoded, cert->cbCertEncoded);
        BYTE hash[20];
        DWORD n = sizeof hash;
        if (CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash, &n)) {
            static const char* hex = "0123456789abcdef";
            for (DWORD i = 0; i < n; ++i) (thumb_ += hex[hash[i] >> 4]) += hex[hash[i] & 15];
        }
        CertFreeCertificateContext(cert);
    }
    CertCloseStore(my, 0);
    if (thumb_.size() != 40) return *error = "no enrolled certificate in MY", false;

    CoInitialize(nullptr);
    HRESULT hr = S_OK;
    host_ = ScriptHost::Create(&hr);
    if (!host_) {
        CoUninitialize();
        return *error = "the control cannot be created", false;
    }
    const std::u16string data = Ascii(Base64Lines(kSignedData));
    Outcome s = Call(u"SignUTF8TextMsg",
                     {CallArg::String(data), CallArg::String(Ascii(thumb_)), CallArg::Bool(false)});
    Outcome e = Call(u"EncryptMessage",
                     {CallArg::String(data), CallArg::String(Ascii(Base64Lines(cert_der_)))});
    signed_der_ = FromBase64(s.text);
    envelope_der_ = FromBase64(e.text);
    if (signed_der_.empty() || envelope_der_.empty())
        return *error = "no signed message or envelope", false;
    return true;
}

Outcome LimitBench::Call(const std::u16string& method, const std::vector<CallArg>& args) {
    g_boxes->clear();
    CallOutcome out = host_->Call(method, args);
    Outcome o;
    o.hr = out.hr;
    o.text = platform::Utf8FromWide(out.text);
    o.flag = out.type == VT_BOOL && out.flag != 0;
    o.boxes = *g_boxes;
    g_boxes->clear();
    return o;
}

std::vector<LimitCase> LimitBench::Cases(Scale scale) {
    std::vector<LimitCase> cases;
    const std::string thumb = thumb_;
    const std::string files = dir_ + "/files";
    std::filesystem::create_directories(files);
    auto str = [](const std::string& s) { return CallArg::String(Ascii(s)); };

    // ---- SignFile's 500000-byte limit ----------------------------------------------------------
    for (size_t size : {size_t(500000), size_t(500001)}) {
        std::string path = files + "/file-" + std::to_string(size);
        cases.push_back({"file", "SignFile, a file of " + std::to_string(size) + " bytes", size,
                         [path, size, thumb, str] {
                             WriteAll(path, Pattern(size, 1));
                             return Input{u"SignFile", {str(path), str(thumb)}};
                         },
                         [path, size](const Outcome& o) -> std::string {
                             if (size > 500000) {
                                 if (std::string e = ExpectBoxes(
                                         o, {"Превышен допустимый размер файла 500 КБ"});
                                     !e.empty())
                                     return e;
                                 return o.text.empty() ? "" : "a file over the limit was signed";
                             }
                             if (std::string e = ExpectBoxes(o, {}); !e.empty()) return e;
                             std::string der = FromBase64(o.text);
                             return der.find(ReadAll(path)) != std::string::npos
                                        ? ""
                                        : "the file is not in the message";
                         }});
    }

    // ---- huge Base64 ---------------------------------------------------------------------------
    const size_t text_bytes = (scale == Scale::kBench ? 64u : 16u) << 20;
    const size_t data_bytes = text_bytes / 78 * 57;
    const std::string mib = std::to_string(text_bytes >> 20) + " MiB";
    cases.push_back(
        {"base64", "SignUTF8TextMsg, " + mib + " of Base64", text_bytes,
         [data_bytes, thumb, str] {
             std::string text = Base64Lines(Pattern(data_bytes, 2));
             return Input{u"SignUTF8TextMsg", {str(text), str(thumb), CallArg::Bool(false)}};
         },
         [data_bytes](const Outcome& o) -> std::string {
             if (std::string e = ExpectBoxes(o, {}); !e.empty()) return e;
             std::string der = FromBase64(o.text);
             return der.find(Pattern(data_bytes, 2)) != std::string::npos
                        ? ""
                        : "the data is not in the message";
         }});
    cases.push_back(
        {"base64", "CheckSignature, a message of " + mib + " of Base64", text_bytes,
         [this, data_bytes, thumb, str] {
             Outcome s = Call(u"SignUTF8TextMsg", {str(Base64Lines(Pattern(data_bytes, 3))),
                                                   str(thumb), CallArg::Bool(false)});
             return Input{u"CheckSignature", {str(s.text)}};
         },
         [data_bytes](const Outcome& o) -> std::string {
             if (std::string e = ExpectBoxes(o, {}); !e.empty()) return e;
             if (o.text.find("<Valid>true</Valid>") == std::string::npos) return "not verified";
             size_t b = o.text.find("<Content>"), e = o.text.find("</Content>");
             if (b == std::string::npos || e == std::string::npos) return "no content";
             return FromBase64(o.text.substr(b + 9, e - b - 9)) == Pattern(data_bytes, 3)
                        ? ""
                        : "the content is not the data";
         }});
    cases.push_back(
        {"base64", "CheckSignature, " + mib + " of Base64 that is no message", text_bytes,
         [data_bytes, str] {
             return Input{u"CheckSignature", {str(Base64Lines(Pattern(data_bytes, 4)))}};
         },
         FalseReport()});
    cases.push_back({"base64", "DecryptMessage, an envelope of " + mib + " of Base64", text_bytes,
                     [this, data_bytes, str] {
                         Outcome e =
                             Call(u"EncryptMessage", {str(Base64Lines(Pattern(data_bytes, 5))),
                                                      str(Base64Lines(cert_der_))});
                         return Input{u"DecryptMessage", {str(e.text)}};
                     },
                     [data_bytes](const Outcome& o) -> std::string {
                         if (std::string e = ExpectBoxes(o, {}); !e.empty()) return e;
                         return FromBase64(o.text) == Pattern(data_bytes, 5) ? "" : "not the data";
                     }});
    cases.push_back(
        {"base64", "DecryptMessage, " + mib + " of Base64 that is no envelope", text_bytes,
         [data_bytes, str] {
             return Input{u"DecryptMessage", {str(Base64Lines(Pattern(data_bytes, 6)))}};
         },
         EmptySilently()});

    // ---- deep nesting --------------------------------------------------------------------------
    const std::string deep_cert = Nested(0x30, 10000, Tlv(0x05, ""));
    cases.push_back({"nesting", "InstallCertToStore, 10000 nested SEQUENCEs",
                     Base64Lines(deep_cert).size(),
                     [deep_cert, str] {
                         return Input{u"InstallCertToStore", {str(Base64Lines(deep_cert))}};
                     },
                     [](const Outcome& o) -> std::string {
                         if (std::string e = ExpectBoxes(o, {}); !e.empty()) return e;
                         return o.flag ? "installed" : "";
                     }});
    cases.push_back(
        {"nesting", "CertChecker, 10000 nested SEQUENCEs", Base64Lines(deep_cert).size(),
         [deep_cert, str] {
             return Input{u"CertChecker", {str(Base64Lines(deep_cert))}};
         },
         [](const Outcome& o) -> std::string {
             if (std::string e = ExpectBoxes(o, {"Ошибка получения контекста сертификата"});
                 !e.empty())
                 return e;
             const std::string tail = "  </Certificate>\r\n</root>";
             return o.text.size() > tail.size() &&
                            o.text.substr(o.text.size() - tail.size()) == tail
                        ? ""
                        : "not the reduced report";
         }});
    cases.push_back(
        {"nesting", "RequestParser, 10000 nested SEQUENCEs", Base64Lines(deep_cert).size(),
         [deep_cert, str] {
             return Input{u"RequestParser", {str(Base64Lines(deep_cert))}};
         },
         [](const Outcome& o) -> std::string {
             if (std::string e = ExpectBoxes(o, {"Ошибка декодирования запроса"}); !e.empty())
                 return e;
             const std::string tail = "  </Request>\r\n</root>";
             return o.text.size() > tail.size() &&
                            o.text.substr(o.text.size() - tail.size()) == tail
                        ? ""
                        : "not the reduced report";
         }});
    const std::string deep_signed = SignedNestedOctets(10000);
    cases.push_back({"nesting", "CheckSignature, 10000 nested constructed OCTET STRINGs",
                     Base64Lines(deep_signed).size(),
                     [deep_signed, str] {
                         return Input{u"CheckSignature", {str(Base64Lines(deep_signed))}};
                     },
                     FalseReport()});
    const std::string wrapped = Nested(0x30, 10000, signed_der_);
    cases.push_back({"nesting", "CheckSignature, a message inside 10000 nested SEQUENCEs",
                     Base64Lines(wrapped).size(),
                     [wrapped, str] {
                         return Input{u"CheckSignature", {str(Base64Lines(wrapped))}};
                     },
                     FalseReport()});
    const std::string deep_envelope = EnvelopeNestedOctets(envelope_der_, 10000);
    cases.push_back({"nesting", "DecryptMessage, 10000 nested constructed OCTET STRINGs",
                     Base64Lines(deep_envelope).size(),
                     [deep_envelope, str] {
                         return Input{u"DecryptMessage", {str(Base64Lines(deep_envelope))}};
                     },
                     [deep_envelope](const Outcome& o) -> std::string {
                         if (deep_envelope.empty()) return "no envelope to nest into";
                         return EmptySilently()(o);
                     }});
    const std::string deep_file = files + "/deep.p7s";
    cases.push_back({"nesting", "SignFile, a file of 10000 nested constructed OCTET STRINGs",
                     deep_signed.size(),
                     [deep_file, deep_signed, thumb, str] {
                         WriteAll(deep_file, deep_signed);
                         return Input{u"SignFile", {str(deep_file), str(thumb)}};
                     },
                     [deep_signed](const Outcome& o) -> std::string {
                         // Not a message the platform reads, so its bytes are wrapped as data.
                         if (std::string e = ExpectBoxes(o, {}); !e.empty()) return e;
                         return FromBase64(o.text).find(deep_signed) != std::string::npos
                                    ? ""
                                    : "not wrapped";
                     }});

    std::string deep_xml = "<?xml version=\"1.0\"?>";
    for (int i = 0; i < 100000; ++i) deep_xml += "<a>";
    deep_xml += "<Request><ContainerName>deep</ContainerName></Request>";
    for (int i = 0; i < 100000; ++i) deep_xml += "</a>";
    cases.push_back({"nesting", "GenerateRequest, 100000 nested elements", deep_xml.size(),
                     [deep_xml, str] {
                         return Input{u"GenerateRequest", {str(deep_xml)}};
                     },
                     [](const Outcome& o) -> std::string {
                         if (std::string e = ExpectBoxes(o, {"Ошибка чтения XML"}); !e.empty())
                             return e;
                         return o.text.empty() ? "" : "a request from a refused document";
                     }});

    // ---- thousands of signers and recipients ---------------------------------------------------
    const std::string signers = WithSigners(signed_der_, 5000);
    cases.push_back({"many", "CheckSignature, 5000 SignerInfos", Base64Lines(signers).size(),
                     [signers, str] {
                         return Input{u"CheckSignature", {str(Base64Lines(signers))}};
                     },
                     [signers](const Outcome& o) -> std::string {
                         if (signers.empty()) return "no message to repeat the signer in";
                         if (std::string e = ExpectBoxes(o, {}); !e.empty()) return e;
                         if (o.text.find("<Valid>true</Valid>") == std::string::npos)
                             return "not verified";
                         size_t n = Count(o.text, "<SignerCert>");
                         return n == 5000 ? "" : std::to_string(n) + " signer certificates listed";
                     }});
    const std::string recipients = WithRecipients(envelope_der_, 5000);
    cases.push_back({"many", "DecryptMessage, 5000 RecipientInfos, the user's last",
                     Base64Lines(recipients).size(),
                     [recipients, str] {
                         return Input{u"DecryptMessage", {str(Base64Lines(recipients))}};
                     },
                     [recipients](const Outcome& o) -> std::string {
                         if (recipients.empty()) return "no envelope to repeat the recipient in";
                         if (std::string e = ExpectBoxes(o, {}); !e.empty()) return e;
                         return FromBase64(o.text) == kSignedData ? "" : "not the data";
                     }});
    return cases;
}

CaseResult LimitBench::Measure(const LimitCase& c) {
    CaseResult result;
    int p[2];
    if (pipe(p) != 0) return result;
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        ::close(p[0]);
        alarm(240);  // a hang ends as SIGALRM, reported like a crash
        // The input is made first, outside what is measured.
        Input in = c.make();
        // What making it freed is given back (the heap keeps freed memory for the next call),
        // so that the call grows from what it really holds.
        malloc_trim(0);
        // The peak is counted from here: VmHWM is reset to the resident size now.
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        size_t start_kb = StatusKb("VmRSS:");
        double t0 = Now();
        Outcome o = Call(in.method, in.args);
        double seconds = Now() - t0;
        size_t peak_kb = StatusKb("VmHWM:");
        std::string verdict = c.check(o);
        std::string msg = std::to_string((peak_kb > start_kb ? peak_kb - start_kb : 0) * 1024) +
                          " " + std::to_string(seconds) + " " + verdict;
        ssize_t ignored = ::write(p[1], msg.data(), msg.size());
        (void)ignored;
        _exit(0);
    }
    ::close(p[1]);
    std::string in;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) in.append(buf, (size_t)n);
    ::close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !in.empty();
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    if (!result.finished) return result;
    char* end = nullptr;
    result.peak_bytes = std::strtoull(in.c_str(), &end, 10);
    result.seconds = std::strtod(end, &end);
    if (*end == ' ') ++end;
    result.verdict = end;
    return result;
}

}  // namespace morvell::limits
