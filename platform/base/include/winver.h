// winver.h — version resources: GetFileVersionInfoSizeW, GetFileVersionInfoW, VerQueryValueW.
//
// A version resource is RT_VERSION resource 1 of a module: a VS_VERSIONINFO block, which is a
// tree of blocks, each laid out as
//   WORD wLength (the block with its children), WORD wValueLength (characters for text, bytes
//   for binary), WORD wType (1 text, 0 binary), the key as UTF-16 with terminator, padding to
//   4 bytes, the value, padding to 4 bytes, the child blocks.
// The root's key is "VS_VERSION_INFO" and its value a VS_FIXEDFILEINFO.
#pragma once

#include "windef.h"

#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u
#define VS_FFI_FILEFLAGSMASK 0x0000003Fu
#define VFT_APP 1u
#define VFT_DLL 2u

struct VS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};

extern "C" {

// GetFileVersionInfoSizeW: the size in bytes of the version resource of the module named
// lptstrFilename (a bare name is found as LoadLibraryW finds it; a path is used as given).
// *lpdwHandle (optional) is set to 0. 0 on failure: ERROR_FILE_NOT_FOUND (no such file),
// ERROR_BAD_FORMAT (not a module), ERROR_RESOURCE_TYPE_NOT_FOUND (no version resource),
// ERROR_INVALID_DATA (a resource that is not one well-formed block), ERROR_INVALID_PARAMETER.
DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, DWORD* lpdwHandle);
// GetFileVersionInfoW: copies the version resource into lpData (dwLen bytes, at least the
// size above). dwHandle is ignored. FALSE with the errors above, or ERROR_INSUFFICIENT_BUFFER.
BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// VerQueryValueW: a value inside a block filled by GetFileVersionInfoW. lpSubBlock "\" gives
// the VS_FIXEDFILEINFO (*puLen its size in bytes); "\VarFileInfo\Translation" the array of
// (WORD language, WORD code page) pairs (*puLen in bytes); "\StringFileInfo\llllcccc\Name"
// a terminated string (*puLen in characters, terminator included). Keys compare without case.
// *lplpBuffer points into pBlock. Reads stay inside the root block's wLength. FALSE +
// ERROR_RESOURCE_NAME_NOT_FOUND (no such value), ERROR_INVALID_DATA (a malformed block),
// ERROR_INVALID_PARAMETER.
BOOL WINAPI VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);

}  // extern "C"
