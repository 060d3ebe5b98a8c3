// The process heap: freed memory is kept for the next call rather than handed back to the
// system at once. A scripted call on a large message allocates a few buffers of megabytes
// (Base64 text, DER, the result string); with the C library's default policy each of them
// came from fresh pages that the kernel had to fault in and clear, and those page faults
// cost more than the cryptography. A long-lived host (the browser host, a page's control)
// makes such calls one after another, so the heap keeps up to kKeepBytes free at its top.
// Blocks of every size come from the heap: the library maps anything over 32 MiB on its own
// whatever the threshold, and a 50 MB message mapped afresh on every call spent a third of
// its time in page faults and unmapping. Once a call's buffers are freed the heap's top is
// given back above kKeepBytes, so one huge message still does not stay resident.
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Free memory at the top of the heap kept before it is given back.
constexpr int kKeepBytes = 32 << 20;

// Someone who tuned the C library's heap themselves keeps their settings.
bool HeapTunedByEnvironment() {
    if (const char* t = std::getenv("GLIBC_TUNABLES")) {
        if (std::strstr(t, "glibc.malloc.") != nullptr) return true;
    }
    for (const char* name : {"MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_",
                             "MALLOC_MMAP_MAX_"}) {
        if (std::getenv(name) != nullptr) return true;
    }
    return false;
}

__attribute__((constructor)) void KeepFreedHeap() {
    if (HeapTunedByEnvironment()) return;
    (void)::mallopt(M_MMAP_MAX, 0);
    (void)::mallopt(M_TRIM_THRESHOLD, kKeepBytes);
}

}  // namespace
