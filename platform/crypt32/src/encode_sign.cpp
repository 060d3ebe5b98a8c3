// encode_sign.cpp — where the encoders meet certificate signing: the request's
// CertificationRequestInfo becomes a structure type CryptSignAndEncodeCertificate signs, and
// the signing code's tbsCertificate encoder answers X509_CERT_TO_BE_SIGNED here.
#include "encode_internal.h"
#include "sign_core.h"

namespace platform::crypt32::encode {
namespace {

DWORD RequestToBeSigned(const void* info, std::vector<uint8_t>* out) {
    DWORD where = 0;
    return EncodeToVector(X509_CERT_REQUEST_TO_BE_SIGNED, info, 0, out, &where);
}

ToBeSignedRegistration g_request_tbs(X509_CERT_REQUEST_TO_BE_SIGNED, &RequestToBeSigned);

}  // namespace

DWORD EncodeCertInfo(const void* info, DWORD, der::Writer& out, DWORD*) {
    std::vector<uint8_t> tbs;
    if (DWORD err = EncodeCertToBeSigned(info, &tbs)) return err;
    out.AddRaw(tbs);
    return 0;
}

}  // namespace platform::crypt32::encode
