// Install.h — InstallCertToStore and the operations it is made of: finding the GOST provider's
// key container whose exchange key belongs to a certificate, writing the certificate into it,
// and adding the certificate to the personal store with a key-provider property.
#pragma once

#include <afx.h>
#include <wincrypt.h>

// FindKeyContainerForCertificate: the first container, in the provider's enumeration order,
// whose exchange key is the certificate's subject key; empty when none is, or when the
// provider cannot be opened. Shows no message.
CString FindKeyContainerForCertificate(const CString& providerName, DWORD providerType,
                                       PCCERT_CONTEXT cert);

// ContainerNameFromEnumerated: the name a container is opened by, from the name the
// provider's enumeration gives ("\\.\REGISTRY\abc" → "abc", "C:\d\abc.000\" → "abc"); empty
// when the enumerated name gives none.
CString ContainerNameFromEnumerated(const CString& enumerated);

// ContainerHoldsKeyOf: true when the container opens and its exchange key equals the
// certificate's subject public key. Shows no message.
bool ContainerHoldsKeyOf(DWORD providerType, const CString& providerName,
                         const CString& containerName, PCCERT_CONTEXT cert);

// BindCertificateToContainer: writes the certificate into the container with its exchange key
// (KP_CERTIFICATE) after checking that key is the certificate's. Reports success or the
// failing step by message box only.
void BindCertificateToContainer(const CString& providerName, DWORD providerType,
                                const CString& containerName, PCCERT_CONTEXT cert);

// AddCertificateWithKeyInfo: sets the key-provider property (container, provider, type, user
// key set, keySpec) on the context and adds it to the current user's MY store, replacing an
// existing copy. False, after its message, when the store, the property or the add fails.
bool AddCertificateWithKeyInfo(const CString& providerName, DWORD providerType, PCCERT_CONTEXT cert,
                               DWORD keySpec, const CString& containerName);
