// file_dialog.h — the host's side of the extension's file dialog: listings of directories and
// the check of the file the user chose. A page never names a file; the dialog, which the user
// drives, offers only what may be opened or written, and the host checks every choice again
// (the extension's answer could be forged by a compromised dialog page).
#pragma once

#include <string>
#include <string_view>

#include "json.h"

namespace morvell::browser {

// IsPlainName: a name a dialog may suggest or take: 1..255 bytes of UTF-8, no '/', '\' or NUL,
// not "." or "..", not hidden (a leading '.': the dialog lists no hidden names, so only a page
// would suggest one, as ".profile").
bool IsPlainName(std::string_view name);

// kMaxListingBytes: the entries of one listing stay within this many bytes of JSON (a message
// to the browser must stay under 1 MiB); those left out are marked "truncated".
inline constexpr size_t kMaxListingBytes = 384u << 10;

class FileDialog {
public:
    enum Mode { kOpen, kSave };

    // Start: the listing the dialog opens on: the last directory chosen in this process while it
    // can still be listed, else the user's home.
    JsonValue Start();
    // List: the listing of `directory` (absolute; resolved here), or of the home folder with
    // "error" when that cannot be listed or may not be offered.
    JsonValue List(const std::string& directory);

    // Choose: checks the user's choice of `name` in `directory`. True with the absolute path the
    // call may use (for open, the file's own path, links resolved) and, for save, whether an
    // existing file is replaced; false with the listing to answer (its "error" says why).
    bool Choose(Mode mode, const std::string& directory, const std::string& name, bool replace,
                std::string* path, bool* replacing, JsonValue* listing);

private:
    JsonValue Listing(const std::string& canonical, std::string* error);
    std::string last_;  // the directory of the last choice
};

// OfferedPath: whether a canonical path may be offered at all: valid UTF-8 without '\' (the
// platform reads it as a separator), and not the profile directory, /proc, /sys or /dev, nor
// inside them.
bool OfferedPath(const std::string& canonical);

// Canonical: realpath of `path`; "" when it does not resolve.
std::string Canonical(const std::string& path);

}  // namespace morvell::browser
