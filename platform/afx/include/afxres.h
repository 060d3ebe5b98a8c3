// afxres.h — the framework's own string ids.
#pragma once

#define AFX_IDS_APP_TITLE 0xE000
#define AFX_IDS_VERB_EDIT 0xF060
#define AFX_IDS_VERB_PROPERTIES 0xF061
