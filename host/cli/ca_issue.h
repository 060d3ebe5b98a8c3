// ca_issue.h — `morvell ca issue REQUEST`: the profile's test CA issues a certificate for a
// PKCS#10 request.
#pragma once

namespace morvell {

// CaIssue: argv[0] is "issue", argv[1] the request file (DER, PEM or Base64 text; "-" reads
// standard input). Verifies the request's signature with its own key, then has the CA issue a
// certificate for its subject and public key (the CA's extensions, not the request's) and
// prints it as Base64. Returns 0 issued, 1 failed (the reason on stderr), 2 usage.
int CaIssue(int argc, char** argv);

}  // namespace morvell
