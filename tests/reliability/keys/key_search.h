// key_search.h — the private keys of a profile's keys.db, read straight from the file, and a
// search for their bytes in every form a leak could take: in outputs, files and this process's
// own memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvell::test {

// Needle: one form of one private key: raw bytes in either byte order, hex in either case, or
// the Base64 characters the key alone decides at each of the three alignments. `bytes` is
// masked (each byte XOR 0xa5): the clear key is never held by this process.
struct Needle {
    std::string what;  // "container/spec LE hex-upper" …
    std::string bytes;
    bool text = false;  // searched in the text-normalised haystack
};

// KeyNeedles: what ReadKeyNeedles found in a keys.db.
struct KeyNeedles {
    std::vector<std::string> keys;  // "container/spec" of every private key
    std::vector<Needle> needles;
    // The search found every key in keys.db itself and every text form hidden in lines,
    // spaces and UTF-16: a search that finds nothing later is not blind.
    bool self_check = false;
};

// ReadKeyNeedles: the plain private keys (32 bytes, little-endian d, as keys.db stores them;
// a key under a PIN has none) of the keys.db at `path`, read with SQLite directly in a forked
// child, as needles. Empty on failure.
KeyNeedles ReadKeyNeedles(const std::string& path);

// FindNeedle: the first needle found in `hay` (raw needles as they are, text needles in a copy
// without white space, NULs, backslashes and quotes, so that lines, UTF-16 and JSON escapes
// do not hide them), or "" when none is.
std::string FindNeedle(const std::string& hay, const std::vector<Needle>& needles);

// MemoryHit: a raw needle found in a writable mapping of this process.
struct MemoryHit {
    uintptr_t address = 0;
    std::string needle;
    std::string mapping;  // the /proc/self/maps line
};

// ScanOwnMemory: every occurrence of the raw needles (those with text false) in this
// process's writable private mappings (heap, anonymous, stacks, writable data), read through
// /proc/self/mem. Regions over 16 GiB (sanitizer shadow and allocator reservations) are skipped.
std::vector<MemoryHit> ScanOwnMemory(const std::vector<Needle>& needles);

}  // namespace morvell::test
