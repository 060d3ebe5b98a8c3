// winnls.h — code-page conversion.
//
// CP_THREAD_ACP and CP_ACP are the thread's ANSI code page: MORVELL_CODEPAGE (default 1251,
// windows-1251; 65001 means UTF-8). Also known: 1252, 866, 20127 (US-ASCII), 65001.
#pragma once

#include "windef.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define WC_ERR_INVALID_CHARS 0x00000080

extern "C" {
// MultiByteToWideChar: cbMultiByte -1 converts up to and including the terminator. With
// cchWideChar 0 returns the size needed. Returns the count written, 0 on failure
// (ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER, ERROR_NO_UNICODE_TRANSLATION with
// MB_ERR_INVALID_CHARS). Invalid UTF-8 becomes U+FFFD without that flag.
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);
// WideCharToMultiByte: characters missing from a single-byte code page go to their best-fit
// character when there is one (unless WC_NO_BEST_FIT_CHARS), otherwise to lpDefaultChar or
// the code page's default "?"; *lpUsedDefaultChar tells whether that happened.
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar);
UINT WINAPI GetACP();
}
