// ca_crl.h — revocation with the profile's test CA (`morvell ca revoke`, `morvell ca crl`) and
// `morvell store import-crl`.
#pragma once

#include <string>

namespace morvell {

// CaRevoke: argv[0] is "revoke", argv[1] the thumbprint (40 hex digits) of a certificate in MY
// or CA that the test CA issued. Records its serial number and the time of revocation with
// the CA (values "Revoked <serial hex>" under HKCU\SOFTWARE\Morvell\Test CA); revoking again
// keeps the first date. Returns 0 recorded, 1 failed (reason on stderr), 2 usage.
int CaRevoke(int argc, char** argv);

// CaCrl: argv[0] is "crl". Prints as Base64 a v2 CRL signed by the CA: thisUpdate now,
// nextUpdate seven days later, every recorded serial with its revocation date, and the
// authorityKeyIdentifier of the CA's key. Returns 0, 1 failed, 2 usage.
int CaCrl(int argc, char** argv);

// StoreImportCrl: adds the CRL in `file` (DER, PEM "X509 CRL", or Base64 text; "-" reads
// standard input) to the current user's system store `store`. A CRL of the same issuer that
// is as new or newer stays and this one is not added (reported, exit 0). Returns 0 or 1.
int StoreImportCrl(const std::string& store, const std::string& file);

}  // namespace morvell
