// Envelope.h — encryption for recipients' certificates and decryption with the user's keys.
#pragma once

#include <afx.h>

#include <vector>

// EnvelopeForRecipients: the Base64 text of an enveloped message of the data in `message`
// (Base64 text) for every certificate text of `certs` that decodes and parses, in list order,
// as the string the script gets; null (for "") on failure. The content key is made in a
// temporary context of the GOST provider that FindGostProvider chooses. The only message
// shown is "MsgGetParam failed.".
BSTR EnvelopeForRecipients(LPCTSTR message, const std::vector<LPCTSTR>& certs);
