// resource.h — resource ids of Morvell.ocx.
#pragma once

#define IDS_MORVELL 1
#define IDS_MORVELL_PPG 2
#define IDS_MORVELL_PPG_CAPTION 200
#define IDD_PROPPAGE_MORVELL 200
#define IDB_MORVELL 1
#define IDC_PPG_TEXT 201
