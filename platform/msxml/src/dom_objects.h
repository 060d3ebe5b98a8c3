// dom_objects.h — the COM objects of msxml4.dll: the document, nodes, node lists, attribute
// maps and parse errors over the trees of dom_tree.h.
#pragma once

#include <atomic>

#include "msxml2.h"

namespace msxml {

// Objects alive and server locks, for DllCanUnloadNow.
extern std::atomic<long> g_liveObjects;
extern std::atomic<long> g_serverLocks;

// CreateDocument: a new, empty DOMDocument40 with one reference, answering riid.
HRESULT CreateDocument(REFIID riid, void** ppv);

}  // namespace msxml
