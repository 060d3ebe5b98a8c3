// ScriptData.h — byte strings as they cross the scripting interface.
//
// Every handler decodes a script's Base64 text the same way: the string is narrowed with the
// thread's ANSI code page and decoded into a buffer of twice as many bytes as it has
// characters; and encodes its bytes into a buffer of Base64RequiredLength characters, taking
// exactly the written characters, widened with the same code page.
#pragma once

#include <afx.h>
#include <oleauto.h>

#include <vector>

// DecodeBase64Text: false when no text could be obtained (the decoding failure of the
// handlers); a null string decodes to no bytes.
bool DecodeBase64Text(LPCTSTR text, std::vector<BYTE>* bytes);

// EncodeBase64Text: false when encoding fails (`text` unchanged).
bool EncodeBase64Text(const BYTE* data, DWORD size, CString* text);

// EncodeBase64Bstr: the text EncodeBase64Text makes, written straight into a string for the
// script (no CString in between to copy from); null when encoding fails. Out of memory raises
// CMemoryException as the CString's allocation would.
BSTR EncodeBase64Bstr(const BYTE* data, DWORD size);
