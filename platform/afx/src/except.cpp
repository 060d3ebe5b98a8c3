// except.cpp — the exception classes, their messages, and the throwing helpers.
#include <afxdisp.h>

#include <cstdio>

namespace {

// CopyMessage: text into the caller's buffer, truncated and terminated.
BOOL CopyMessage(const CString& text, LPTSTR out, UINT max) {
    if (!out || max == 0) return FALSE;
    UINT n = static_cast<UINT>(text.GetLength());
    if (n > max - 1) n = max - 1;
    std::char_traits<WCHAR>::copy(out, text.GetString(), n);
    out[n] = 0;
    return TRUE;
}

// Win32 codes the cause table needs beyond winerror.h.
constexpr LONG kErrorBadCommand = 22;
constexpr LONG kErrorBadLength = 24;
constexpr LONG kErrorNotDosDisk = 26;
constexpr LONG kErrorSectorNotFound = 27;
constexpr LONG kErrorWrongDisk = 34;
constexpr LONG kErrorSharingBufferExceeded = 36;
constexpr LONG kErrorDupName = 52;
constexpr LONG kErrorNetworkBusy = 54;
constexpr LONG kErrorDevNotExist = 55;
constexpr LONG kErrorAdapHdwErr = 57;
constexpr LONG kErrorBadNetResp = 58;
constexpr LONG kErrorUnexpNetErr = 59;
constexpr LONG kErrorBadRemAdap = 60;
constexpr LONG kErrorNoSpoolSpace = 62;
constexpr LONG kErrorNetnameDeleted = 64;
constexpr LONG kErrorNetWriteFault = 88;
constexpr LONG kErrorDriveLocked = 108;

}  // namespace

IMPLEMENT_DYNAMIC(CException, CObject)
IMPLEMENT_DYNAMIC(CSimpleException, CException)
IMPLEMENT_DYNAMIC(CMemoryException, CSimpleException)
IMPLEMENT_DYNAMIC(CNotSupportedException, CSimpleException)
IMPLEMENT_DYNAMIC(CInvalidArgException, CSimpleException)
IMPLEMENT_DYNAMIC(CFileException, CException)
IMPLEMENT_DYNAMIC(COleException, CException)
IMPLEMENT_DYNAMIC(COleDispatchException, CException)

BOOL CException::GetErrorMessage(LPTSTR lpszError, UINT nMaxError, PUINT pnHelpContext) const {
    if (pnHelpContext) *pnHelpContext = 0;
    if (lpszError && nMaxError) lpszError[0] = 0;
    return FALSE;
}

int CException::ReportError(UINT nType, UINT nMessageID) {
    WCHAR text[512];
    if (GetErrorMessage(text, 512)) return AfxMessageBox(text, nType);
    if (nMessageID) return AfxMessageBox(nMessageID, nType);
    return AfxMessageBox(u"No error message is available.", nType);
}

void CException::Delete() {
    if (m_bAutoDelete) delete this;
}

BOOL CMemoryException::GetErrorMessage(LPTSTR lpszError, UINT nMaxError,
                                       PUINT pnHelpContext) const {
    if (pnHelpContext) *pnHelpContext = 0;
    return CopyMessage(u"Out of memory.", lpszError, nMaxError);
}

BOOL CNotSupportedException::GetErrorMessage(LPTSTR lpszError, UINT nMaxError,
                                             PUINT pnHelpContext) const {
    if (pnHelpContext) *pnHelpContext = 0;
    return CopyMessage(u"An unsupported operation was attempted.", lpszError, nMaxError);
}

BOOL CInvalidArgException::GetErrorMessage(LPTSTR lpszError, UINT nMaxError,
                                           PUINT pnHelpContext) const {
    if (pnHelpContext) *pnHelpContext = 0;
    return CopyMessage(u"Encountered an improper argument.", lpszError, nMaxError);
}

int PASCAL CFileException::OsErrorToException(LONG lOsError) {
    switch (lOsError) {
        case NO_ERROR:
            return none;
        case ERROR_FILE_NOT_FOUND:
            return fileNotFound;
        case ERROR_PATH_NOT_FOUND:
            return badPath;
        case ERROR_TOO_MANY_OPEN_FILES:
            return tooManyOpenFiles;
        case ERROR_ACCESS_DENIED:
            return accessDenied;
        case ERROR_INVALID_HANDLE:
            return fileNotFound;
        case ERROR_BAD_FORMAT:
            return invalidFile;
        case ERROR_INVALID_ACCESS:
            return accessDenied;
        case ERROR_INVALID_DRIVE:
            return badPath;
        case ERROR_CURRENT_DIRECTORY:
            return removeCurrentDir;
        case ERROR_NOT_SAME_DEVICE:
            return badPath;
        case ERROR_NO_MORE_FILES:
            return fileNotFound;
        case ERROR_WRITE_PROTECT:
            return accessDenied;
        case ERROR_BAD_UNIT:
            return hardIO;
        case ERROR_NOT_READY:
            return hardIO;
        case kErrorBadCommand:
            return hardIO;
        case ERROR_CRC:
            return hardIO;
        case kErrorBadLength:
            return badSeek;
        case ERROR_SEEK:
            return badSeek;
        case kErrorNotDosDisk:
            return invalidFile;
        case kErrorSectorNotFound:
            return badSeek;
        case ERROR_WRITE_FAULT:
            return accessDenied;
        case ERROR_READ_FAULT:
            return badSeek;
        case ERROR_SHARING_VIOLATION:
            return sharingViolation;
        case ERROR_LOCK_VIOLATION:
            return lockViolation;
        case kErrorWrongDisk:
            return badPath;
        case kErrorSharingBufferExceeded:
            return tooManyOpenFiles;
        case ERROR_HANDLE_EOF:
            return endOfFile;
        case ERROR_HANDLE_DISK_FULL:
            return diskFull;
        case kErrorDupName:
            return badPath;
        case ERROR_BAD_NETPATH:
            return badPath;
        case kErrorNetworkBusy:
            return accessDenied;
        case kErrorDevNotExist:
            return badPath;
        case kErrorAdapHdwErr:
            return hardIO;
        case kErrorBadNetResp:
            return accessDenied;
        case kErrorUnexpNetErr:
            return hardIO;
        case kErrorBadRemAdap:
            return invalidFile;
        case kErrorNoSpoolSpace:
            return directoryFull;
        case kErrorNetnameDeleted:
            return accessDenied;
        case ERROR_NETWORK_ACCESS_DENIED:
            return accessDenied;
        case ERROR_BAD_NET_NAME:
            return badPath;
        case ERROR_FILE_EXISTS:
            return accessDenied;
        case ERROR_CANNOT_MAKE:
            return directoryFull;
        case ERROR_INVALID_PARAMETER:
            return badPath;
        case kErrorNetWriteFault:
            return accessDenied;
        case kErrorDriveLocked:
            return lockViolation;
        case ERROR_OPEN_FAILED:
            return fileNotFound;
        case ERROR_BUFFER_OVERFLOW:
            return badPath;
        case ERROR_DISK_FULL:
            return diskFull;
        case ERROR_INVALID_NAME:
            return badPath;
        case ERROR_FILENAME_EXCED_RANGE:
            return badPath;
        case ERROR_NEGATIVE_SEEK:
            return badSeek;
        case ERROR_DIR_NOT_EMPTY:
            return removeCurrentDir;
        case ERROR_BAD_PATHNAME:
            return badPath;
        case ERROR_ALREADY_EXISTS:
            return accessDenied;
        case ERROR_DIRECTORY:
            return badPath;
        default:
            return genericException;
    }
}

void PASCAL CFileException::ThrowOsError(LONG lOsError, LPCTSTR lpszFileName) {
    if (lOsError != 0) AfxThrowFileException(OsErrorToException(lOsError), lOsError, lpszFileName);
    AfxThrowFileException(genericException, lOsError, lpszFileName);
}

BOOL CFileException::GetErrorMessage(LPTSTR lpszError, UINT nMaxError, PUINT pnHelpContext) const {
    if (pnHelpContext) *pnHelpContext = 0;
    static const char16_t* const kText[] = {
        u"No error occurred while accessing %1.",
        u"An unexpected error occurred while accessing %1.",
        u"%1 was not found.",
        u"%1 contains an invalid path.",
        u"%1 could not be opened because there are too many open files.",
        u"Access to %1 was denied.",
        u"An invalid file handle was associated with %1.",
        u"%1 could not be removed because it is the current directory.",
        u"%1 could not be created because the directory is full.",
        u"Seek failed on %1.",
        u"A hardware I/O error was reported while accessing %1.",
        u"A sharing violation occurred while accessing %1.",
        u"A locking violation occurred while accessing %1.",
        u"Disk full while accessing %1.",
        u"An attempt was made to access %1 past its end.",
    };
    int cause = (m_cause >= none && m_cause <= endOfFile) ? m_cause : genericException;
    CString text(kText[cause]);
    text.Replace(u"%1", m_strFileName.IsEmpty() ? u"an unnamed file" : m_strFileName.GetString());
    return CopyMessage(text, lpszError, nMaxError);
}

SCODE PASCAL COleException::Process(const CException* e) {
    if (!e) return E_UNEXPECTED;
    if (auto* ole = dynamic_cast<const COleException*>(e)) return ole->m_sc;
    if (auto* disp = dynamic_cast<const COleDispatchException*>(e))
        return disp->m_scError ? disp->m_scError : DISP_E_EXCEPTION;
    if (dynamic_cast<const CMemoryException*>(e)) return E_OUTOFMEMORY;
    if (dynamic_cast<const CNotSupportedException*>(e)) return E_NOTIMPL;
    if (dynamic_cast<const CInvalidArgException*>(e)) return E_INVALIDARG;
    if (auto* file = dynamic_cast<const CFileException*>(e)) {
        switch (file->m_cause) {
            case CFileException::fileNotFound:
                return CTL_E_FILENOTFOUND;
            case CFileException::badPath:
                return CTL_E_PATHNOTFOUND;
            case CFileException::tooManyOpenFiles:
                return CTL_E_TOOMANYFILES;
            case CFileException::accessDenied:
                return CTL_E_PERMISSIONDENIED;
            case CFileException::invalidFile:
                return CTL_E_BADFILENAMEORNUMBER;
            case CFileException::removeCurrentDir:
                return CTL_E_PATHFILEACCESSERROR;
            case CFileException::directoryFull:
                return CTL_E_DISKFULL;
            case CFileException::badSeek:
                return CTL_E_BADRECORDNUMBER;
            case CFileException::hardIO:
                return CTL_E_DEVICEIOERROR;
            case CFileException::sharingViolation:
                return CTL_E_PATHFILEACCESSERROR;
            case CFileException::lockViolation:
                return CTL_E_PATHFILEACCESSERROR;
            case CFileException::diskFull:
                return CTL_E_DISKFULL;
            case CFileException::endOfFile:
                return CTL_E_INPUTPASTENDOFFILE;
            default:
                return E_FAIL;
        }
    }
    return E_UNEXPECTED;
}

BOOL COleException::GetErrorMessage(LPTSTR lpszError, UINT nMaxError, PUINT pnHelpContext) const {
    if (pnHelpContext) *pnHelpContext = 0;
    const char16_t* known = nullptr;
    switch (m_sc) {
        case E_OUTOFMEMORY:
            known = u"Out of memory.";
            break;
        case E_INVALIDARG:
            known = u"One or more arguments are invalid.";
            break;
        case E_NOTIMPL:
            known = u"Not implemented.";
            break;
        case E_ACCESSDENIED:
            known = u"Access is denied.";
            break;
        case E_UNEXPECTED:
            known = u"Catastrophic failure.";
            break;
        case E_FAIL:
            known = u"Unspecified error.";
            break;
        default:
            break;
    }
    CString text;
    if (known)
        text = known;
    else
        text.Format(u"OLE error 0x%08lX.", static_cast<ULONG>(m_sc));
    return CopyMessage(text, lpszError, nMaxError);
}

BOOL COleDispatchException::GetErrorMessage(LPTSTR lpszError, UINT nMaxError,
                                            PUINT pnHelpContext) const {
    if (pnHelpContext) *pnHelpContext = m_dwHelpContext;
    return CopyMessage(m_strDescription, lpszError, nMaxError);
}

// Out of memory must not need memory: the memory exception is one shared, static object.
void AFXAPI AfxThrowMemoryException() {
    static CMemoryException s_memoryException(FALSE);
    throw &s_memoryException;
}

void AFXAPI AfxThrowNotSupportedException() { throw new CNotSupportedException; }

void AFXAPI AfxThrowInvalidArgException() { throw new CInvalidArgException; }

void AFXAPI AfxThrowFileException(int cause, LONG lOsError, LPCTSTR lpszFileName) {
    throw new CFileException(cause, lOsError, lpszFileName);
}

void AFXAPI AfxThrowOleException(SCODE sc) { throw new COleException(sc); }

void AFXAPI AfxThrowOleDispatchException(WORD wCode, LPCTSTR lpszDescription, UINT nHelpID) {
    throw new COleDispatchException(lpszDescription, nHelpID, wCode);
}
