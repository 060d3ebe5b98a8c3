// Version resources: RT_VERSION 1 of a module, read through the module's resource table.
//
// The block tree is walked with offsets from the root and every step is checked against the
// extent of the enclosing block, so a malformed resource gives FALSE, never a read past it.
#include <cstring>
#include <string>

#include "internal.h"
#include "winbase.h"
#include "winver.h"

namespace {

constexpr size_t kHeader = 6;  // wLength, wValueLength, wType

size_t Align4(size_t n) { return (n + 3) & ~size_t(3); }

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Block: one block of the tree, as offsets into the root.
struct Block {
    size_t start = 0, end = 0;      // [start, end): the block with its children
    size_t key = 0, key_chars = 0;  // the key, without terminator
    size_t value = 0, value_bytes = 0;
    bool text = false;
    size_t children = 0;  // first child
};

// ParseBlock: the block at `at`, which must end by `limit`. False when malformed.
bool ParseBlock(const uint8_t* root, size_t at, size_t limit, Block* b) {
    if (at > limit || limit - at < kHeader) return false;
    const size_t length = Word(root + at);
    const size_t value_length = Word(root + at + 2);
    const uint16_t type = Word(root + at + 4);
    if (length < kHeader || length > limit - at || type > 1) return false;
    b->start = at;
    b->end = at + length;
    b->text = type == 1;
    b->key = at + kHeader;
    size_t p = b->key;
    for (;;) {
        if (b->end - p < 2) return false;
        if (Word(root + p) == 0) break;
        p += 2;
    }
    b->key_chars = (p - b->key) / 2;
    p += 2;
    b->value = Align4(p);
    b->value_bytes = b->text ? value_length * 2 : value_length;
    if (b->value_bytes != 0) {
        if (b->value > b->end || b->end - b->value < b->value_bytes) return false;
        // A text value carries its terminator, so a caller reading it as a string stops inside.
        if (b->text && Word(root + b->value + b->value_bytes - 2) != 0) return false;
    }
    b->children = b->value_bytes != 0 ? Align4(b->value + b->value_bytes) : b->value;
    return true;
}

bool KeyIs(const uint8_t* root, const Block& b, const char16_t* want, size_t n) {
    if (b.key_chars != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (Upper(static_cast<char16_t>(Word(root + b.key + 2 * i))) != Upper(want[i]))
            return false;
    return true;
}

// FindChild: the child of `parent` whose key is want[0, n).
bool FindChild(const uint8_t* root, const Block& parent, const char16_t* want, size_t n, Block* out,
               bool* malformed) {
    size_t at = parent.children;
    while (at < parent.end) {
        Block c;
        if (!ParseBlock(root, at, parent.end, &c)) {
            *malformed = true;
            return false;
        }
        if (KeyIs(root, c, want, n)) {
            *out = c;
            return true;
        }
        at = Align4(c.end);
    }
    return false;
}

// RootLength: the root block's extent, when `size` bytes hold a well-formed root header.
bool RootFits(const uint8_t* data, size_t size) {
    Block b;
    return data != nullptr && ParseBlock(data, 0, size, &b);
}

// LoadVersion: the version resource of `name` while `module` stays loaded.
const uint8_t* LoadVersion(LPCWSTR name, HMODULE* module, DWORD* size) {
    *module = nullptr;
    if (name == nullptr || *name == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HMODULE h = LoadLibraryW(name);
    if (h == nullptr) {
        DWORD err = GetLastError();
        SetLastError(err == ERROR_MOD_NOT_FOUND ? ERROR_FILE_NOT_FOUND : err);
        return nullptr;
    }
    HRSRC r = FindResourceW(h, MAKEINTRESOURCEW(1), RT_VERSION);
    const uint8_t* data = nullptr;
    if (r != nullptr) {
        data = static_cast<const uint8_t*>(LockResource(LoadResource(h, r)));
        *size = SizeofResource(h, r);
    }
    if (data == nullptr) {
        FreeLibrary(h);
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    if (!RootFits(data, *size)) {
        FreeLibrary(h);
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    *module = h;
    return data;
}

}  // namespace

extern "C" {

DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, DWORD* lpdwHandle) {
    if (lpdwHandle != nullptr) *lpdwHandle = 0;
    HMODULE h;
    DWORD size = 0;
    if (LoadVersion(lptstrFilename, &h, &size) == nullptr) return 0;
    FreeLibrary(h);
    return size;
}

BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD /*dwHandle*/, DWORD dwLen,
                                LPVOID lpData) {
    if (lpData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HMODULE h;
    DWORD size = 0;
    const uint8_t* data = LoadVersion(lptstrFilename, &h, &size);
    if (data == nullptr) return FALSE;
    // A partial copy would leave a root whose length runs past the caller's buffer.
    if (dwLen < size) {
        FreeLibrary(h);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(lpData, data, size);
    FreeLibrary(h);
    return TRUE;
}

BOOL WINAPI VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
    static const char16_t kEmpty[1] = {0};
    if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* root = static_cast<const uint8_t*>(pBlock);
    Block b;
    if (!ParseBlock(root, 0, Word(root), &b)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    const char16_t* p = lpSubBlock;
    bool malformed = false;
    for (;;) {
        while (*p == u'\\' || *p == u'/') ++p;
        if (*p == 0) break;
        const char16_t* q = p;
        while (*q != 0 && *q != u'\\' && *q != u'/') ++q;
        if (!FindChild(root, b, p, static_cast<size_t>(q - p), &b, &malformed)) {
            SetLastError(malformed ? ERROR_INVALID_DATA : ERROR_RESOURCE_NAME_NOT_FOUND);
            return FALSE;
        }
        p = q;
    }
    if (b.value_bytes == 0) {
        if (b.start == 0) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);  // a root without VS_FIXEDFILEINFO
            return FALSE;
        }
        *lplpBuffer = const_cast<char16_t*>(kEmpty);
        if (puLen != nullptr) *puLen = 0;
        return TRUE;
    }
    if (b.start == 0 && b.value_bytes < sizeof(VS_FIXEDFILEINFO)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    *lplpBuffer = const_cast<uint8_t*>(root + b.value);
    if (puLen != nullptr) *puLen = static_cast<UINT>(b.text ? b.value_bytes / 2 : b.value_bytes);
    return TRUE;
}

}  // extern "C"
