// Inspect.h — the elements of the request, check and print reports.
//
// Every element is returned as the complete text of one XML element (wide text, lines ending
// in CR LF). Values taken from the input are escaped (ReportEscape) where the element is
// inserted as markup; the print report escapes the whole text of its extension elements, so
// it asks their renderers for unescaped values. Any input gives a well-formed report.
#pragma once

#include <afx.h>
#include <wincrypt.h>
#include <wincrypt_format.h>

// The encoding type of every call of the reports.
const DWORD INSPECT_ENCODING = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The head every certificate report starts with.
extern const LPCTSTR CertReportHead;

// CertReport: the frame of the check and print reports: the head, the certificate's own
// elements (`certificate_elements`), its issuer's, the end. Text that is not Base64 shows
// "Ошибка декодирования BASE64", bytes that are no certificate `no_context_text`; both still
// give a complete report.
BSTR CertReport(LPCTSTR cert_text, LPCTSTR no_context_text,
                CString (*certificate_elements)(PCCERT_CONTEXT));

// XmlChars: the text with each character XML cannot hold (controls other than tab, LF and CR,
// unpaired surrogates, U+FFFE, U+FFFF) shown as U+FFFD.
CString XmlChars(const CString& text);
// ReportEscape: XmlEscape of XmlChars: a value as every report inserts it.
CString ReportEscape(const CString& text);

// ---- Names (RequestReport.cpp) -------------------------------------------------------------

// DnElement: the DN element of an encoded name: the Value line (one-line form, escaped) and
// one RDN line per line of the CR LF form, last line first.
CString DnElement(const CERT_NAME_BLOB& name);
// RdnElement: one RDN line; the name from RdnNameTable (empty when the OID is not there).
CString RdnElement(const CString& oid, const CString& value);
// RequestSignAlgorithmElement: the request's SignAlgorithm element, KeySpec always empty.
CString RequestSignAlgorithmElement(LPCSTR oid);
// NameText: the one-line OID form of a name (CERT_OID_NAME_STR | NO_QUOTING), used for the
// Value line and for matching CRLs to a certificate's issuer.
CString NameText(const CERT_NAME_BLOB& name);

// ---- Extensions (ExtensionElements.cpp) ----------------------------------------------------

// `escape`: the values (names, OIDs, formatted text) escaped with ReportEscape.
CString KeyUsageElement(const CERT_EXTENSION& ext);
// EnhKeyUsageElement: one item per formatted line "Name (OID)"; shows
// "Ошибка декодирования улучшенного ключа" when the value cannot be formatted.
CString EnhKeyUsageElement(const CERT_EXTENSION& ext, bool escape);
// SubjectAltName2Element: other names (the string each holds) and RFC 822 names; shows
// "Ошибка декодирования дополнительного имени" when the value does not decode.
CString SubjectAltName2Element(const CERT_EXTENSION& ext, bool escape);
// FormattedExtensionElement: <name critical="…">one-line platform text</name>.
CString FormattedExtensionElement(LPCTSTR name, const CERT_EXTENSION& ext, bool escape);

// ---- Certificate elements (CertChecker.cpp) ------------------------------------------------

CString CheckElement(PCCERT_CONTEXT cert);
// FindIssuerCrl: the first CRL, in MY, CA, ROOT order, whose issuer text equals the
// certificate's issuer text; a duplicate the caller frees, or NULL. *store gets its store.
PCCRL_CONTEXT FindIssuerCrl(PCCERT_CONTEXT cert, CString* store);
CString VersionElement(PCCERT_CONTEXT cert);
CString DateTimeElement(PCCERT_CONTEXT cert);
// ReportTime: DD.MM.YYYY hh:mm:ss of a UTC file time, in local time.
CString ReportTime(const FILETIME& utc);
CString ThumbPrintElement(PCCERT_CONTEXT cert);
// IssuerKeyIdElement: the authority key identifier's digits, from its formatted first line.
CString IssuerKeyIdElement(PCCERT_CONTEXT cert);

// ---- Print report (CertPrint.cpp) ----------------------------------------------------------

CString SerialNumberElement(PCCERT_CONTEXT cert);
CString OpenKeyElement(PCCERT_CONTEXT cert);
CString SignAlgorithmElement(PCCERT_CONTEXT cert);

// FormatObject: CryptFormatObject's text (size first, then the text), or false.
bool FormatObject(LPCSTR structType, DWORD strType, const BYTE* data, DWORD size, CString* text);
