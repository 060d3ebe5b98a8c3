// CertLookup.h — thumbprints and lookup in the personal store.
#pragma once

#include <afx.h>
#include <wincrypt.h>

// FindMyCertificateByThumbprint: the certificate of the current user's MY store whose SHA-1
// hash, as thumbprint text (40 lowercase hex digits), equals `thumbprint` exactly. Returns a
// new context built from the certificate's encoding, without the store's properties; the
// caller frees it with CertFreeCertificateContext. NULL when the store cannot be opened,
// nothing matches, or the context cannot be built. Shows no message.
PCCERT_CONTEXT FindMyCertificateByThumbprint(LPCTSTR thumbprint);

// HexBytes: each byte as two lowercase hex digits, pairs separated by one space.
CString HexBytes(const BYTE* data, DWORD size);
// HexBytesReversed: the same, from the last byte to the first.
CString HexBytesReversed(const BYTE* data, DWORD size);

// HasKeyContainer: true when the certificate's key-provider property names a container.
bool HasKeyContainer(PCCERT_CONTEXT cert);
