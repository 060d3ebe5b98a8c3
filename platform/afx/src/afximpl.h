// afximpl.h — what the framework's sources share; not part of its API.
#pragma once

#include <afxwin.h>

namespace afx_impl {

// ThisModuleState: this module's state as it stands, without resolving the module (safe while
// the module is still being loaded).
AFX_MODULE_STATE* ThisModuleState();

// Resolved: `s` with its instance handle and application name filled in when it is this
// module's own state.
AFX_MODULE_STATE* Resolved(AFX_MODULE_STATE* s);

}  // namespace afx_impl
