// msg_enveloped.h — CMS EnvelopedData behind HCRYPTMSG (the enveloped half of Message).
// Internal to crypt32; msg_api.cpp hands CMSG_ENVELOPED messages to these functions.
#pragma once

#include <string>
#include <vector>

#include "msg_signed.h"

namespace platform::crypt32 {

inline constexpr char kOidEnvelopedData[] = "1.2.840.113549.1.7.3";

// EnvelopedRecipient: one recipient of a message being encoded, copied from its CERT_INFO.
struct EnvelopedRecipient {
    Der issuer;             // the Name element
    Der serial;             // big-endian two's complement
    Der key_params;         // GostR3410-2001/2012-PublicKeyParameters element
    Der key;                // LE(x)‖LE(y): 64 bytes, 128 for a 512-bit key
    std::string curve_oid;  // publicKeyParamSet, dotted
    GostKind kind = GostKind::k2001;
};

// EnvelopedState: what a Message of type CMSG_ENVELOPED keeps.
struct EnvelopedState {
    ~EnvelopedState();
    // Encode.
    HCRYPTPROV prov = 0;
    bool release_prov = false;
    std::vector<EnvelopedRecipient> recipients;
    // Decode: the parts as read (owned copies).
    uint64_t version = 0;
    std::vector<Der> recipient_infos;  // RecipientInfo elements
    std::string content_type = kOidData;
    std::string cipher_oid;  // as written: .20 or .21
    Der cipher_params;       // the parameters element
    Der iv;
    std::string sbox_oid;
    Der content_ukm;  // GOST R 34.12-2015 ciphers: the ukm of their parameters
    bool has_unprotected_attrs = false;
    Der unprotected_attrs;  // the contents of [1]: the -omac forms' MAC is read from here
    bool has_encrypted_content = false;
    Der encrypted_content;
    bool decrypted = false;
    DWORD recipient_index = 0;
    Der plaintext;  // wiped with the state
};

// OpenEnveloped: checks and copies the caller's CMSG_ENVELOPED_ENCODE_INFO into m. 0 or an
// error code; with CMSG_CRYPT_RELEASE_CONTEXT_FLAG the provider is released on failure too.
DWORD OpenEnveloped(DWORD flags, const void* info, LPSTR inner, Message* m);
// EnvelopedEncodedLength: an upper bound of the message's size for cb_data bytes; 0 + last
// error on failure.
DWORD EnvelopedEncodedLength(DWORD flags, const void* info, LPSTR inner, DWORD cb_data);
// FinishEnveloped: encrypts m->content for every recipient into m->encoded; wipes the content.
DWORD FinishEnveloped(Message* m);
// ParseEnvelopedContentInfo: a DER ContentInfo of type envelopedData into m->env. 0,
// CRYPT_E_INVALID_MSG_TYPE (another type), CRYPT_E_ASN1_…. from_ber: `bytes` are
// der::BerToDer's output for a peer's BER message, whose encryptedContent may be a
// constructed [0] of OCTET STRING chunks.
DWORD ParseEnvelopedContentInfo(der::Bytes bytes, Message* m, bool from_ber = false);
// EnvelopedGetParam / EnvelopedControl: CryptMsgGetParam and CryptMsgControl for m (locked).
BOOL EnvelopedGetParam(Message& m, DWORD type, DWORD index, void* out, DWORD* pcb);
BOOL EnvelopedControl(Message& m, DWORD type, const void* para);
// ReleaseEnveloped: the provider given with CMSG_CRYPT_RELEASE_CONTEXT_FLAG, at close.
void ReleaseEnveloped(Message* m);

}  // namespace platform::crypt32
