// TextConv.h — the control's three forms of text, and the one escaping rule of its reports.
//
// Scripts and reports use wide (UTF-16) text in CString; the cryptographic platform and files
// get narrow text in the calling thread's ANSI code page (CP_THREAD_ACP: windows-1251 on a
// Russian system). One value inside certificates is read as UTF-8.
//
//   auto narrow = AnsiFromWide(text);              // none: behave as for a missing text
//   if (!narrow) return failure;
//   Base64Decode(narrow.get(), (int)strlen(narrow.get()), ...);
//   CString result = WideFromAnsi(encoded);        // never fails visibly
//   report += XmlEscape(subjectValue);
#pragma once

#include <afx.h>

#include <memory>
#include <string>

// AnsiFromWide: text up to its first NUL, converted with WideCharToMultiByte(CP_THREAD_ACP, 0,
// text, -1, …) into 2 × (GetLength() + 1) bytes, NUL-terminated. Characters the code page lacks
// become their best-fit character or the code page's default ("?"). Returns none (an empty
// pointer) when the platform call fails — the result did not fit, as can happen for UTF-8 —
// or the text has more than 1,073,741,822 characters. Out of memory raises CMemoryException.
std::unique_ptr<char[]> AnsiFromWide(const CString& text);
// The same for `length` characters at `text` (the text's own length: it holds no NUL before).
std::unique_ptr<char[]> AnsiFromWide(LPCTSTR text, int length);

// AnsiTextFromWide: the whole text up to its first NUL in the thread's ANSI code page, in a
// buffer the conversion itself sized (no terminator added). False when the platform call fails
// or the result would not fit an int; *narrow is then empty. For output that must hold all of
// the text, where AnsiFromWide's fixed buffer is too small for UTF-8.
bool AnsiTextFromWide(const CString& text, std::string* narrow);

// WideFromAnsi: NUL-terminated narrow text in the thread's ANSI code page, converted with
// MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, …). A null text or a failed call gives "".
CString WideFromAnsi(const char* text);

// WideFromUtf8: count bytes of UTF-8 converted with MultiByteToWideChar(CP_UTF8, 0, …); the
// text ends early at a zero byte, and invalid sequences become U+FFFD. Null data, a count of
// zero or less, or a failed call gives "".
CString WideFromUtf8(const BYTE* data, int count);

// XmlEscape: the text with "&", the quotation mark, "<" and ">" replaced by "&amp;", "&quot;",
// "&lt;" and "&gt;" — the ampersands of existing entities too. Nothing else changes: the
// apostrophe, control characters and all non-ASCII characters pass as they are.
CString XmlEscape(const CString& text);
