// afx.h — the control framework's core: run-time classes, CString (UTF-16), the exception
// classes and CFile.
//
// Exceptions are thrown as pointers and caught as `catch (CException* e) { …; e->Delete(); }`.
// The framework is linked statically into each module; everything here is module-local.
#pragma once

#include <ole2.h>
#include <windows.h>

#include <string>
#include <type_traits>

#define PASCAL
#define AFXAPI
#define AFX_CDECL
#define AFX_INLINE inline
#define AFX_DATADEF
#define ASSERT(f) ((void)0)
#define ASSERT_VALID(p) ((void)0)
#define VERIFY(f) ((void)(f))
#define TRACE(...) ((void)0)
#define UNUSED_ALWAYS(x) ((void)(x))

class CObject;
class CString;

// ---- Run-time classes ----------------------------------------------------------------------
struct CRuntimeClass {
    LPCSTR m_lpszClassName;
    int m_nObjectSize;
    UINT m_wSchema;
    CObject* (*m_pfnCreateObject)();
    CRuntimeClass* m_pBaseClass;

    // CreateObject: a new object of the class, or NULL when the class is not creatable or
    // memory ran out.
    CObject* CreateObject();
    BOOL IsDerivedFrom(const CRuntimeClass* pBaseClass) const;
};

#define RUNTIME_CLASS(class_name) (&class_name::class##class_name)

class CObject {
public:
    virtual CRuntimeClass* GetRuntimeClass() const;
    virtual ~CObject() = default;
    BOOL IsKindOf(const CRuntimeClass* pClass) const;
    static CRuntimeClass classCObject;

protected:
    CObject() = default;

public:
    CObject(const CObject&) = delete;
    CObject& operator=(const CObject&) = delete;
};

#define DECLARE_DYNAMIC(class_name)         \
public:                                     \
    static CRuntimeClass class##class_name; \
    CRuntimeClass* GetRuntimeClass() const override;

#define DECLARE_DYNCREATE(class_name) \
    DECLARE_DYNAMIC(class_name)       \
    static CObject* PASCAL CreateObject();

#define IMPLEMENT_RUNTIMECLASS_(class_name, base_class_name, pfnNew)                             \
    CRuntimeClass class_name::class##class_name = {#class_name, (int)sizeof(class_name), 0xFFFF, \
                                                   pfnNew, RUNTIME_CLASS(base_class_name)};      \
    CRuntimeClass* class_name::GetRuntimeClass() const { return RUNTIME_CLASS(class_name); }

#define IMPLEMENT_DYNAMIC(class_name, base_class_name) \
    IMPLEMENT_RUNTIMECLASS_(class_name, base_class_name, nullptr)

#define IMPLEMENT_DYNCREATE(class_name, base_class_name)                  \
    CObject* PASCAL class_name::CreateObject() { return new class_name; } \
    IMPLEMENT_RUNTIMECLASS_(class_name, base_class_name, class_name::CreateObject)

// ---- CString ---------------------------------------------------------------------------------
// CString: a UTF-16 string of the framework (LPCTSTR = const WCHAR*). A null LPCTSTR is the
// empty string; an LPCTSTR made with MAKEINTRESOURCE loads that string resource.
namespace afx_detail {
struct FormatArg {
    enum Kind { Int, UInt, Real, Wide, Narrow, Pointer } kind;
    LONGLONG i = 0;
    ULONGLONG u = 0;
    double d = 0;
    const WCHAR* w = nullptr;
    const char* n = nullptr;
    const void* p = nullptr;
};
}  // namespace afx_detail

class CString {
public:
    CString() = default;
    CString(const CString&) = default;
    CString(CString&&) noexcept = default;
    CString(LPCTSTR psz);
    CString(LPCTSTR pch, int nLength);
    CString(const char* psz);  // narrow text in the thread's ANSI code page
    explicit CString(WCHAR ch, int nRepeat = 1);
    ~CString() = default;

    CString& operator=(const CString&) = default;
    CString& operator=(CString&&) noexcept = default;
    CString& operator=(LPCTSTR psz);
    CString& operator=(WCHAR ch);

    int GetLength() const { return static_cast<int>(s_.size()); }
    BOOL IsEmpty() const { return s_.empty(); }
    void Empty() { s_.clear(); }
    WCHAR GetAt(int i) const { return (i >= 0 && i < GetLength()) ? s_[i] : WCHAR(0); }
    void SetAt(int i, WCHAR ch) {
        if (i >= 0 && i < GetLength()) s_[i] = ch;
    }
    WCHAR operator[](int i) const { return GetAt(i); }
    operator LPCTSTR() const { return s_.c_str(); }
    LPCTSTR GetString() const { return s_.c_str(); }

    // GetBuffer: a writable buffer of at least nMinBufLength characters (plus terminator)
    // holding the current text; ReleaseBuffer(n) sets the length (-1: up to the first NUL).
    LPTSTR GetBuffer(int nMinBufLength);
    // Preallocate: room for nLength characters, so text appended up to that length is not
    // moved again.
    void Preallocate(int nLength);
    // AssignAscii: the n characters of 7-bit ASCII text at p, each as it is (no code page is
    // involved: ASCII is the same in all of them).
    void AssignAscii(const char* p, int n);
    LPTSTR GetBuffer() { return GetBuffer(0); }
    LPTSTR GetBufferSetLength(int nNewLength);
    void ReleaseBuffer(int nNewLength = -1);

    void SetString(LPCTSTR psz);
    void SetString(LPCTSTR psz, int nLength);
    void Append(LPCTSTR psz, int nLength);
    void AppendChar(WCHAR ch) { s_.push_back(ch); }

    CString& operator+=(const CString& s) {
        s_ += s.s_;
        return *this;
    }
    CString& operator+=(LPCTSTR psz);
    CString& operator+=(WCHAR ch) {
        s_.push_back(ch);
        return *this;
    }

    int Compare(LPCTSTR psz) const;
    int CompareNoCase(LPCTSTR psz) const;

    CString Left(int nCount) const;
    CString Mid(int iFirst) const;
    CString Mid(int iFirst, int nCount) const;
    CString Right(int nCount) const;

    // Find / ReverseFind: the index of the first (last) match at or after iStart, -1 if none.
    int Find(WCHAR ch, int iStart = 0) const;
    int Find(LPCTSTR pszSub, int iStart = 0) const;
    int ReverseFind(WCHAR ch) const;
    int FindOneOf(LPCTSTR pszCharSet) const;
    // Replace: every occurrence; returns how many were replaced.
    int Replace(WCHAR chOld, WCHAR chNew);
    int Replace(LPCTSTR pszOld, LPCTSTR pszNew);
    int Remove(WCHAR ch);
    int Insert(int iIndex, LPCTSTR psz);
    int Delete(int iIndex, int nCount = 1);

    // MakeUpper / MakeLower: Latin and Cyrillic letters.
    CString& MakeUpper();
    CString& MakeLower();
    CString& MakeReverse();
    CString& Trim();
    CString& TrimLeft();
    CString& TrimRight();

    // Format: printf-style with %s (wide), %ls, %hs (narrow), %c, %d %i %u %x %X %o (with
    // l/ll/h/I64 sizes), %f %e %g, %p, %%; flags - 0 + space #, width and precision (also
    // *). Arguments are checked against their conversions: a mismatched one is written as
    // its own value rather than misread, and a missing one as nothing.
    template <class... Args>
    void Format(LPCTSTR pszFormat, const Args&... args) {
        const afx_detail::FormatArg a[] = {MakeArg(args)...,
                                           afx_detail::FormatArg{afx_detail::FormatArg::Int}};
        FormatV(pszFormat, a, sizeof...(Args));
    }
    template <class... Args>
    void Format(UINT nFormatID, const Args&... args) {
        CString fmt;
        fmt.LoadString(nFormatID);
        Format(static_cast<LPCTSTR>(fmt), args...);
    }
    template <class... Args>
    void AppendFormat(LPCTSTR pszFormat, const Args&... args) {
        CString more;
        more.Format(pszFormat, args...);
        *this += more;
    }

    // LoadString: string resource nID of the current resource module; FALSE when absent.
    BOOL LoadString(UINT nID);
    BOOL LoadString(HINSTANCE hInstance, UINT nID);

    // AllocSysString: a new BSTR of the text (the caller frees it); throws CMemoryException.
    BSTR AllocSysString() const;
    BSTR SetSysString(BSTR* pbstr) const;

    const std::u16string& str() const { return s_; }

    friend CString operator+(const CString& a, const CString& b);
    friend CString operator+(const CString& a, LPCTSTR b);
    friend CString operator+(LPCTSTR a, const CString& b);
    friend CString operator+(const CString& a, WCHAR b);
    friend CString operator+(WCHAR a, const CString& b);

private:
    void FormatV(LPCTSTR pszFormat, const afx_detail::FormatArg* args, size_t count);

    template <class T>
    static afx_detail::FormatArg MakeArg(const T& v) {
        using afx_detail::FormatArg;
        FormatArg a{FormatArg::Int};
        if constexpr (std::is_same_v<T, CString>) {
            a.kind = FormatArg::Wide;
            a.w = v.GetString();
        } else if constexpr (std::is_convertible_v<const T&, const WCHAR*>) {
            a.kind = FormatArg::Wide;
            a.w = v;
        } else if constexpr (std::is_convertible_v<const T&, const char*>) {
            a.kind = FormatArg::Narrow;
            a.n = v;
        } else if constexpr (std::is_floating_point_v<T>) {
            a.kind = FormatArg::Real;
            a.d = static_cast<double>(v);
        } else if constexpr (std::is_enum_v<T>) {
            a.kind = FormatArg::Int;
            a.i = static_cast<LONGLONG>(v);
            a.u = static_cast<ULONGLONG>(v);
        } else if constexpr (std::is_integral_v<T>) {
            if constexpr (std::is_signed_v<T>) {
                a.kind = FormatArg::Int;
                a.i = v;
                // the bits as %x/%u of the argument's own width read them
                a.u = static_cast<ULONGLONG>(static_cast<std::make_unsigned_t<T>>(v));
            } else {
                a.kind = FormatArg::UInt;
                a.u = v;
                a.i = static_cast<LONGLONG>(v);
            }
        } else if constexpr (std::is_pointer_v<T>) {
            a.kind = FormatArg::Pointer;
            a.p = static_cast<const void*>(v);
        } else {
            static_assert(sizeof(T) == 0, "CString::Format: unsupported argument type");
        }
        return a;
    }

    std::u16string s_;
};

bool operator==(const CString& a, const CString& b);
bool operator==(const CString& a, LPCTSTR b);
bool operator==(LPCTSTR a, const CString& b);
bool operator!=(const CString& a, const CString& b);
bool operator!=(const CString& a, LPCTSTR b);
bool operator!=(LPCTSTR a, const CString& b);
bool operator<(const CString& a, const CString& b);

// ---- Exceptions ------------------------------------------------------------------------------
class CException : public CObject {
    DECLARE_DYNAMIC(CException)
public:
    explicit CException(BOOL bAutoDelete = TRUE) : m_bAutoDelete(bAutoDelete) {}
    // GetErrorMessage: the message, truncated to nMaxError - 1 characters and terminated;
    // FALSE (and an empty text) when the exception has none.
    virtual BOOL GetErrorMessage(LPTSTR lpszError, UINT nMaxError,
                                 PUINT pnHelpContext = nullptr) const;
    // ReportError: shows the message with AfxMessageBox (or string nMessageID when there
    // is none); returns the box's result.
    virtual int ReportError(UINT nType = MB_OK, UINT nMessageID = 0);
    // Delete: frees the exception unless it is a shared static one.
    void Delete();

protected:
    BOOL m_bAutoDelete;
};

class CSimpleException : public CException {
    DECLARE_DYNAMIC(CSimpleException)
public:
    explicit CSimpleException(BOOL bAutoDelete = TRUE) : CException(bAutoDelete) {}
};

class CMemoryException : public CSimpleException {
    DECLARE_DYNAMIC(CMemoryException)
public:
    explicit CMemoryException(BOOL bAutoDelete = TRUE) : CSimpleException(bAutoDelete) {}
    BOOL GetErrorMessage(LPTSTR lpszError, UINT nMaxError,
                         PUINT pnHelpContext = nullptr) const override;
};

class CNotSupportedException : public CSimpleException {
    DECLARE_DYNAMIC(CNotSupportedException)
public:
    explicit CNotSupportedException(BOOL bAutoDelete = TRUE) : CSimpleException(bAutoDelete) {}
    BOOL GetErrorMessage(LPTSTR lpszError, UINT nMaxError,
                         PUINT pnHelpContext = nullptr) const override;
};

class CInvalidArgException : public CSimpleException {
    DECLARE_DYNAMIC(CInvalidArgException)
public:
    explicit CInvalidArgException(BOOL bAutoDelete = TRUE) : CSimpleException(bAutoDelete) {}
    BOOL GetErrorMessage(LPTSTR lpszError, UINT nMaxError,
                         PUINT pnHelpContext = nullptr) const override;
};

class CFileException : public CException {
    DECLARE_DYNAMIC(CFileException)
public:
    enum {
        none,
        genericException,
        fileNotFound,
        badPath,
        tooManyOpenFiles,
        accessDenied,
        invalidFile,
        removeCurrentDir,
        directoryFull,
        badSeek,
        hardIO,
        sharingViolation,
        lockViolation,
        diskFull,
        endOfFile
    };

    explicit CFileException(int cause = none, LONG lOsError = -1, LPCTSTR lpszArchiveName = nullptr)
        : m_cause(cause), m_lOsError(lOsError), m_strFileName(lpszArchiveName) {}

    // OsErrorToException: the cause for a Win32 error code (genericException when unknown).
    static int PASCAL OsErrorToException(LONG lOsError);
    [[noreturn]] static void PASCAL ThrowOsError(LONG lOsError, LPCTSTR lpszFileName = nullptr);

    BOOL GetErrorMessage(LPTSTR lpszError, UINT nMaxError,
                         PUINT pnHelpContext = nullptr) const override;

    int m_cause;
    LONG m_lOsError;
    CString m_strFileName;
};

// ---- Throwing helpers ------------------------------------------------------------------------
[[noreturn]] void AFXAPI AfxThrowMemoryException();
[[noreturn]] void AFXAPI AfxThrowNotSupportedException();
[[noreturn]] void AFXAPI AfxThrowInvalidArgException();
[[noreturn]] void AFXAPI AfxThrowFileException(int cause, LONG lOsError = -1,
                                               LPCTSTR lpszFileName = nullptr);

// ---- CFile -----------------------------------------------------------------------------------
// CFile: a file on CreateFileW. Open reports failure by FALSE (and fills the optional
// CFileException); the constructor with a name, Read, Write, Seek, SetLength, Flush and Close
// throw CFileException* (cause from GetLastError) on failure.
class CFile : public CObject {
    DECLARE_DYNAMIC(CFile)
public:
    enum OpenFlags : UINT {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        shareCompat = 0x0000,
        shareExclusive = 0x0010,
        shareDenyWrite = 0x0020,
        shareDenyRead = 0x0030,
        shareDenyNone = 0x0040,
        modeNoInherit = 0x0080,
        modeCreate = 0x1000,
        modeNoTruncate = 0x2000,
        typeText = 0x4000,
        typeBinary = 0x8000,
    };
    enum SeekPosition { begin = 0x0, current = 0x1, end = 0x2 };
    static const HANDLE hFileNull;

    CFile();
    explicit CFile(HANDLE hFile);
    CFile(LPCTSTR lpszFileName, UINT nOpenFlags);
    ~CFile() override;

    virtual BOOL Open(LPCTSTR lpszFileName, UINT nOpenFlags, CFileException* pError = nullptr);
    virtual UINT Read(void* lpBuf, UINT nCount);
    virtual void Write(const void* lpBuf, UINT nCount);
    virtual ULONGLONG GetLength() const;
    virtual void SetLength(ULONGLONG dwNewLen);
    virtual ULONGLONG Seek(LONGLONG lOff, UINT nFrom);
    void SeekToBegin() { Seek(0, begin); }
    ULONGLONG SeekToEnd() { return Seek(0, end); }
    virtual ULONGLONG GetPosition() const;
    virtual void Flush();
    virtual void Close();
    // Abort: closes without throwing.
    virtual void Abort();
    virtual CString GetFilePath() const { return m_strFileName; }
    virtual CString GetFileName() const;
    operator HANDLE() const { return m_hFile; }

    HANDLE m_hFile;

protected:
    BOOL m_bCloseOnDelete;
    CString m_strFileName;
};
