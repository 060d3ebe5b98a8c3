// tsa_responder.h — the profile's test time-stamping service (RFC 3161): `morvell ca tsa` makes
// its key and a certificate from the test CA; AnswerTimeStampRequest answers requests with
// tokens signed by that key, through the platform's message API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvell {

// The container of the service's signature key.
inline constexpr char16_t kTestTsaContainer[] = u"morvell-test-tsa";
// The policy its tokens name.
inline constexpr char kTestTsaPolicy[] = "2.999.3161.1";

// CaTsa: argv[0] is "tsa"; `morvell ca tsa [--key KEY] [--subject DN]` makes the service's
// key (gost2012-256 by default) and has the test CA issue its certificate (critical extended
// key usage timeStamping), kept in the key's container; prints its thumbprint. A service that
// exists already is kept. Returns 0, 1 failed (the reason on stderr), 2 usage.
int CaTsa(int argc, char** argv);

// AnswerTimeStampRequest: the DER TimeStampResp for a DER TimeStampReq. A request the service
// does not grant (not a TimeStampReq, a digest other than GOST R 34.11-94 or Streebog of its
// size, another policy, extensions) gets a rejection, which is an answer too. False, with
// *error, only when the service cannot answer at all (no `ca tsa` in this profile, the key
// cannot sign).
bool AnswerTimeStampRequest(const std::vector<uint8_t>& request, std::vector<uint8_t>* response,
                            std::string* error);

}  // namespace morvell
