// operation.h — what the user is shown before a page signs or decrypts (the operation object of
// PROTOCOL.md), the files a call may touch (the platform's per-call grant), and the private copy
// of bytes a page hands over for SignFile.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace morvell::browser {

// kTextPreviewBytes: at most this much of a text is shown.
inline constexpr size_t kTextPreviewBytes = 64u << 10;

std::string Sha256Hex(const BYTE* data, size_t size);
// TimeText: ISO 8601 UTC ("2027-01-02T13:04:19Z"), "" when the time cannot be converted.
std::string TimeText(const FILETIME& t);

// NameAttributes: [{"oid","value"}, …] of an encoded name in its written order ("#" and hex
// for a value that is not text); [] when it does not decode.
JsonValue NameAttributes(const CERT_NAME_BLOB& name);
// CertificateBrief: {"subject","issuer","notBefore","notAfter","thumbprint","subjectAttributes",
// "issuerAttributes"}.
JsonValue CertificateBrief(PCCERT_CONTEXT cert);
// SignerCertificate: the summary of the certificate in the user's MY store that the control signs
// with for `thumbprint` (its SHA-1 hash as 40 lower-case hex digits, the text up to its first
// NUL as the control reads it), or null when none matches.
JsonValue SignerCertificate(const std::u16string* thumbprint);
// RecipientCertificate: the summary of the user's certificate the control decrypts `envelope`
// with (the first recipient found in MY by issuer and serial number, one with a key container
// first), or null.
JsonValue RecipientCertificate(const std::vector<BYTE>& envelope);

// ScriptBytes: the bytes the control decodes from a script's Base64 text (null: none), by the
// control's own decoder, so that what is shown is what is signed.
std::vector<BYTE> ScriptBytes(const std::u16string* text);
// DataContent: {"type":"text",…} for UTF-8 text without control characters other than tab, CR
// and LF (nor the bidirectional overrides that would let it read otherwise), else
// {"type":"data",…}.
JsonValue DataContent(const std::vector<BYTE>& data);
JsonValue FileContent(const std::string& name, uint64_t size, const std::string& sha256);

// The CAdES methods' operation content: a digest the page computed (`algorithm` its OID; at
// most kDigestShownBytes of it in hex, `size` all of it), a batch of `count` items (data, or
// digests of `algorithm`), and a signed message whose content is shown when it carries one.
inline constexpr size_t kDigestShownBytes = 64;
JsonValue DigestContent(const std::vector<BYTE>& digest, const std::string& algorithm);
JsonValue BatchContent(const std::u16string* items, const std::string& algorithm);
JsonValue SignedMessageContent(const std::vector<BYTE>& signed_message);
// SignaturesContent: EnhanceSignature's content, {"type":"signatures","signers":N,
// "unstamped":K,"size":S}: the signers of the message (0 when it is none the host can read),
// those of them without a signature time stamp (each of which the service is asked for one),
// and the message's size.
JsonValue SignaturesContent(const std::vector<BYTE>& signed_message);

// kMaxBatchItems: SignBatch takes at most this many items; BatchItems counts them as the control
// splits them (by ","; "" is none).
inline constexpr size_t kMaxBatchItems = 10000;
size_t BatchItems(const std::u16string* items);

// kMaxServiceAddress: the longest time-stamping service address taken. ServiceAddressOk: ""
// (none) or an http:// or https:// address with a host, of printable ASCII without spaces, so
// that what the prompt shows is exactly the address the control contacts.
inline constexpr size_t kMaxServiceAddress = 2048;
[[nodiscard]] bool ServiceAddressOk(const std::u16string* address, std::string* why);

// StrictBase64: standard Base64 with its padding and nothing else (no spaces, no line breaks).
[[nodiscard]] bool StrictBase64(std::string_view text, std::vector<BYTE>* out);

// ScopedFileGrant: the platform's file grant of this thread for a scope: `path` (NULL: no file
// at all) read, or written (`replace`: an existing file may be replaced).
class ScopedFileGrant {
public:
    explicit ScopedFileGrant(const std::string* path, bool write = false, bool replace = false);
    ~ScopedFileGrant();
    ScopedFileGrant(const ScopedFileGrant&) = delete;
    ScopedFileGrant& operator=(const ScopedFileGrant&) = delete;
};

// kSnapshotLimit: SignFile takes at most 500000 bytes; a snapshot one byte longer keeps its
// refusal of a larger file.
inline constexpr size_t kSnapshotLimit = 500001;

// GrantedFileDigest: the size and SHA-256 of the file at `path`, read through the platform's
// file functions under a read grant of that file alone (so no link is followed); with
// `snapshot`, also the first kSnapshotLimit bytes read, so that what is signed is what the user
// saw the digest of.
[[nodiscard]] bool GrantedFileDigest(const std::string& path, uint64_t* size, std::string* sha256,
                                     std::string* why, std::vector<BYTE>* snapshot = nullptr);

// PrivateCopy: bytes written to a file no other user can open: a 0700 directory made with
// mkdtemp under $XDG_RUNTIME_DIR (else the temporary directory), the file created exclusively
// with mode 0600. Both are removed when the copy is destroyed.
class PrivateCopy {
public:
    PrivateCopy() = default;
    ~PrivateCopy();
    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;
    [[nodiscard]] bool Write(const std::vector<BYTE>& bytes, std::string* why);
    // Remove: the copy and its directory are gone (also done on destruction).
    void Remove();
    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

}  // namespace morvell::browser
