// InstallNames.cpp — container names from the names a provider's enumeration gives.
#include "Install.h"

CString ContainerNameFromEnumerated(const CString& enumerated) {
    if (enumerated.Find(_T("\\\\.\\REGISTRY\\")) >= 0)
        return enumerated.Mid(enumerated.ReverseFind(_T('\\')) + 1);

    int backslashes = 0;
    for (int i = 0; i < enumerated.GetLength(); ++i)
        if (enumerated[i] == _T('\\')) ++backslashes;

    if (backslashes == 0) return enumerated;
    if (backslashes == 3 || backslashes >= 5) {
        // A file-system container: "…\<name>.<ext>\" names the container by its folder.
        CString head = enumerated.Left(enumerated.ReverseFind(_T('\\')));
        CString folder = head.Mid(head.ReverseFind(_T('\\')) + 1);
        int dot = folder.Find(_T('.'));
        if (dot <= 0) return CString();
        return folder.Left(dot);
    }
    return enumerated.Mid(enumerated.ReverseFind(_T('\\')) + 1);
}
