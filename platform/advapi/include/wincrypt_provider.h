// wincrypt_provider.h — the provider functions of advapi32 (CryptAcquireContextW …) and their
// types. Included by wincrypt.h; the provider module interface is in cryptprov.h.
#pragma once

#include "windows.h"

typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTKEY;
typedef ULONG_PTR HCRYPTHASH;
typedef ULONG_PTR HCRYPTPROV_LEGACY;
typedef ULONG_PTR HCRYPTPROV_OR_NCRYPT_KEY_HANDLE;
typedef unsigned int ALG_ID;

// Provider types.
#define PROV_RSA_FULL 1
#define PROV_RSA_SIG 2
#define PROV_GOST_94_DH 71
#define PROV_GOST_2001_DH 75

// Key specifications.
#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2
