// MorvellTypeLib.h — the type library of Morvell.ocx (resource "TYPELIB" 1): library
// MorvellLib, the dispatch interface _DMorvell, the event interface _DMorvellEvents and the
// class Morvell.
#pragma once

#include <platform_typelib.h>

#include "MorvellIds.h"

namespace morvell_typelib {

using platform::typelib::Func;
using platform::typelib::Impl;
using platform::typelib::Library;
using platform::typelib::Param;
using platform::typelib::Type;

inline constexpr Param kRequestXml[] = {{u"requestXML", VT_BSTR}};
inline constexpr Param kSignedMessage[] = {{u"SignedMessage", VT_BSTR}};
inline constexpr Param kSignText[] = {
    {u"message", VT_BSTR}, {u"SignerThumbPrint", VT_BSTR}, {u"Detached", VT_BOOL}};
inline constexpr Param kThumbPrint[] = {{u"ThumbPrint", VT_BSTR}};
inline constexpr Param kCert[] = {{u"Cert", VT_BSTR}};
inline constexpr Param kSignFile[] = {{u"InputFile", VT_BSTR}, {u"SignerThumbPrint", VT_BSTR}};
inline constexpr Param kToDisk[] = {{u"SignedMessage", VT_BSTR}, {u"FileName", VT_BSTR}};
inline constexpr Param kSaveText[] = {{u"text", VT_BSTR}, {u"FileName", VT_BSTR}};
inline constexpr Param kMessage[] = {{u"message", VT_BSTR}};
inline constexpr Param kEncrypt[] = {{u"message", VT_BSTR}, {u"Cert", VT_BSTR}};
inline constexpr Param kEncryptTwice[] = {
    {u"message", VT_BSTR}, {u"Cert1", VT_BSTR}, {u"Cert2", VT_BSTR}};
inline constexpr Param kRequest[] = {{u"request", VT_BSTR}};
inline constexpr Param kCertificate[] = {{u"Certificate", VT_BSTR}};
inline constexpr Param kSignCades[] = {{u"message", VT_BSTR},
                                       {u"SignerThumbPrint", VT_BSTR},
                                       {u"Detached", VT_BOOL},
                                       {u"TSAAddress", VT_BSTR}};
inline constexpr Param kSignHash[] = {{u"hash", VT_BSTR},
                                      {u"HashAlgorithm", VT_BSTR},
                                      {u"SignerThumbPrint", VT_BSTR},
                                      {u"TSAAddress", VT_BSTR}};
inline constexpr Param kCoSignCades[] = {{u"SignedMessage", VT_BSTR},
                                         {u"message", VT_BSTR},
                                         {u"SignerThumbPrint", VT_BSTR},
                                         {u"TSAAddress", VT_BSTR}};
inline constexpr Param kCoSignHash[] = {{u"SignedMessage", VT_BSTR},
                                        {u"hash", VT_BSTR},
                                        {u"HashAlgorithm", VT_BSTR},
                                        {u"SignerThumbPrint", VT_BSTR},
                                        {u"TSAAddress", VT_BSTR}};
inline constexpr Param kSignBatch[] = {{u"items", VT_BSTR},
                                       {u"HashAlgorithm", VT_BSTR},
                                       {u"SignerThumbPrint", VT_BSTR},
                                       {u"Detached", VT_BOOL},
                                       {u"TSAAddress", VT_BSTR}};
inline constexpr Param kEnhance[] = {{u"SignedMessage", VT_BSTR}, {u"TSAAddress", VT_BSTR}};
inline constexpr Param kCheckCades[] = {{u"SignedMessage", VT_BSTR},
                                        {u"message", VT_BSTR},
                                        {u"hash", VT_BSTR},
                                        {u"HashAlgorithm", VT_BSTR}};

// The methods of _DMorvell, by dispatch id; each is documented as "метод <name>".
inline constexpr Func kMethods[] = {
    {.memid = 1,
     .name = u"GenerateRequest",
     .vtRet = VT_BSTR,
     .params = kRequestXml,
     .doc = u"метод GenerateRequest"},
    {.memid = 2,
     .name = u"CheckSignature",
     .vtRet = VT_BSTR,
     .params = kSignedMessage,
     .doc = u"метод CheckSignature"},
    {.memid = 3,
     .name = u"SignUTF8TextMsg",
     .vtRet = VT_BSTR,
     .params = kSignText,
     .doc = u"метод SignUTF8TextMsg"},
    {.memid = 4,
     .name = u"DecryptMessage",
     .vtRet = VT_BSTR,
     .params = kMessage,
     .doc = u"метод DecryptMessage"},
    {.memid = 5,
     .name = u"EncryptMessage",
     .vtRet = VT_BSTR,
     .params = kEncrypt,
     .doc = u"метод EncryptMessage"},
    {.memid = 6,
     .name = u"EncryptMessageTwice",
     .vtRet = VT_BSTR,
     .params = kEncryptTwice,
     .doc = u"метод EncryptMessageTwice"},
    {.memid = 7,
     .name = u"GetCertificateByThumbprint",
     .vtRet = VT_BSTR,
     .params = kThumbPrint,
     .doc = u"метод GetCertificateByThumbprint"},
    {.memid = 8, .name = u"GetMyCertificates", .vtRet = VT_BSTR, .doc = u"метод GetMyCertificates"},
    {.memid = 9, .name = u"ShowCertificate", .params = kCert, .doc = u"метод ShowCertificate"},
    {.memid = 10,
     .name = u"ShowMyCertificate",
     .params = kThumbPrint,
     .doc = u"метод ShowMyCertificate"},
    {.memid = 11,
     .name = u"InstallCertToStore",
     .vtRet = VT_BOOL,
     .params = kCert,
     .doc = u"метод InstallCertToStore"},
    {.memid = 12,
     .name = u"SignFile",
     .vtRet = VT_BSTR,
     .params = kSignFile,
     .doc = u"метод SignFile"},
    {.memid = 13,
     .name = u"RequestParser",
     .vtRet = VT_BSTR,
     .params = kRequest,
     .doc = u"метод RequestParser"},
    {.memid = 14,
     .name = u"CertChecker",
     .vtRet = VT_BSTR,
     .params = kCert,
     .doc = u"метод CertChecker"},
    {.memid = 15,
     .name = u"CheckSignatureToDisk",
     .vtRet = VT_BSTR,
     .params = kToDisk,
     .doc = u"метод CheckSignatureToDisk"},
    {.memid = 16,
     .name = u"SaveTextToFile",
     .vtRet = VT_BOOL,
     .params = kSaveText,
     .doc = u"метод SaveTextToFile"},
    {.memid = 17,
     .name = u"GetGOSTCryptProvName",
     .vtRet = VT_BSTR,
     .doc = u"метод GetGOSTCryptProvName"},
    {.memid = 18,
     .name = u"CertPrint",
     .vtRet = VT_BSTR,
     .params = kCertificate,
     .doc = u"метод CertPrint"},
    {.memid = 19, .name = u"IsXMLParser", .vtRet = VT_BOOL, .doc = u"метод IsXMLParser"},
    {.memid = 20,
     .name = u"SignCades",
     .vtRet = VT_BSTR,
     .params = kSignCades,
     .doc = u"метод SignCades"},
    {.memid = 21,
     .name = u"SignHash",
     .vtRet = VT_BSTR,
     .params = kSignHash,
     .doc = u"метод SignHash"},
    {.memid = 22,
     .name = u"CoSignCades",
     .vtRet = VT_BSTR,
     .params = kCoSignCades,
     .doc = u"метод CoSignCades"},
    {.memid = 23,
     .name = u"CoSignHash",
     .vtRet = VT_BSTR,
     .params = kCoSignHash,
     .doc = u"метод CoSignHash"},
    {.memid = 24,
     .name = u"SignBatch",
     .vtRet = VT_BSTR,
     .params = kSignBatch,
     .doc = u"метод SignBatch"},
    {.memid = 25,
     .name = u"EnhanceSignature",
     .vtRet = VT_BSTR,
     .params = kEnhance,
     .doc = u"метод EnhanceSignature"},
    {.memid = 26,
     .name = u"CheckCadesSignature",
     .vtRet = VT_BSTR,
     .params = kCheckCades,
     .doc = u"метод CheckCadesSignature"},
    {.memid = 27,
     .name = u"GetLastErrorMessage",
     .vtRet = VT_BSTR,
     .doc = u"метод GetLastErrorMessage"},
};

inline constexpr Impl kClassImpls[] = {
    {.typeIndex = 0, .flags = IMPLTYPEFLAG_FDEFAULT},
    {.typeIndex = 1, .flags = IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
};

inline constexpr Type kTypes[] = {
    {.kind = TKIND_DISPATCH,
     .guid = DIID__DMorvell,
     .name = u"_DMorvell",
     .doc = u"Интерфейс отправки для Morvell Control",
     .funcs = kMethods},
    {.kind = TKIND_DISPATCH,
     .guid = DIID__DMorvellEvents,
     .name = u"_DMorvellEvents",
     .doc = u"Интерфейс событий для Morvell Control"},
    {.kind = TKIND_COCLASS,
     .guid = CLSID_Morvell,
     .name = u"Morvell",
     .doc = u"Morvell Control",
     .flags = TYPEFLAG_FCANCREATE | TYPEFLAG_FCONTROL,
     .impls = kClassImpls},
};

inline constexpr Library kLibrary = {
    .guid = LIBID_MorvellLib,
    .major = _wVerMajor,
    .minor = _wVerMinor,
    .lcid = 0x0409,
    .name = u"MorvellLib",
    .doc = u"Модуль элементов ActiveX Morvell",
    .helpfile = u"Morvell.hlp",
    .types = kTypes,
};

}  // namespace morvell_typelib
