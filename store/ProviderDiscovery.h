// ProviderDiscovery.h — the GOST provider choice, and the two scripted environment checks
// (GetGOSTCryptProvName, IsXMLParser, members of CMorvellCtrl).
#pragma once

#include <afx.h>
#include <wincrypt.h>

// FindGostProvider: the installed GOST provider, from CryptEnumProvidersW in enumeration order:
// the first provider of type 75, else the last one of type 2 or 71. True with providerName and
// providerType set; false, both untouched, when there is none. Shows no message.
bool FindGostProvider(CString& providerName, DWORD& providerType);
