// providers.h — advapi internals: provider registrations and loaded provider modules.
#pragma once

#include <memory>
#include <string>

#include "cryptprov.h"

namespace platform::advapi {

// LoadedProvider: one reference to a provider module and its checked table (a copy; entries the
// module lacks are NULL). The module is freed when the last holder lets go.
struct LoadedProvider {
    HMODULE module = nullptr;
    CRYPT_PROVIDER_TABLE table{};
    LoadedProvider() = default;
    ~LoadedProvider();
    LoadedProvider(const LoadedProvider&) = delete;
    LoadedProvider& operator=(const LoadedProvider&) = delete;
};

// OpenProvider: loads the registered provider `name` for `type`. Null + last error
// (NTE_KEYSET_NOT_DEF, NTE_PROV_TYPE_ENTRY_BAD, NTE_PROV_TYPE_NO_MATCH, NTE_PROV_DLL_NOT_FOUND,
// NTE_PROVIDER_DLL_FAIL, NTE_SIGNATURE_FILE_BAD).
std::shared_ptr<LoadedProvider> OpenProvider(const std::u16string& name, DWORD type);

// DefaultProviderName: the default provider of `type`; FALSE + NTE_PROV_TYPE_NOT_DEF.
BOOL DefaultProviderName(DWORD type, std::u16string* name);
BOOL CopyDefaultProviderName(DWORD type, LPWSTR out, DWORD* pcb);

// EnumProvider: the body of CryptEnumProvidersW after its argument checks.
BOOL EnumProvider(DWORD index, DWORD* type, LPWSTR name, DWORD* pcbName);

// ComputeSignature: the signature resource for an identity (cryptprov.h).
BOOL ComputeSignature(const char16_t* name, DWORD type, DWORD version,
                      BYTE out[CRYPT_PROVIDER_SIGNATURE_SIZE]);

}  // namespace platform::advapi
