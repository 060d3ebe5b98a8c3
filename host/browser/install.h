// install.h — the extension's identity and the host manifests the browsers look for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvell::browser {

// The native messaging host's name, and the file name of its manifests without ".json".
inline constexpr char kHostName[] = "ru.morvell.host";
// The add-on id Firefox knows the extension by when its manifest names none.
inline constexpr char kDefaultGeckoId[] = "morvell@morvell.ru";

// ExtensionIdFromKey: Chromium's id for an extension whose manifest "key" is `key_base64` (the
// Base64 of its public key's DER): the first 32 hex digits of SHA-256(DER), 0-9a-f written as
// a-p. False when the key is not Base64.
[[nodiscard]] bool ExtensionIdFromKey(std::string_view key_base64, std::string* id);

struct ExtensionInfo {
    std::string dir;        // the unpacked extension (the folder of its manifest.json)
    std::string chrome_id;  // from its "key"
    std::string gecko_id;   // browser_specific_settings.gecko.id, or kDefaultGeckoId
};

// ReadExtension: the identity of the extension in `dir`; false with *why when its manifest.json
// is missing, is not JSON or has no usable "key".
[[nodiscard]] bool ReadExtension(const std::string& dir, ExtensionInfo* info, std::string* why);

// FindExtension: the installed extension (share/morvell/extension beside the program's bin/)
// or the one in the source tree this was built from.
[[nodiscard]] bool FindExtension(ExtensionInfo* info, std::string* why);

// ProgramDirectory: the folder of the running executable ("" when unknown).
std::string ProgramDirectory();

// ChromiumManifest / FirefoxManifest: the host manifest texts for `host_path` (absolute).
std::string ChromiumManifest(const std::string& host_path, const std::string& extension_id);
std::string FirefoxManifest(const std::string& host_path, const std::string& gecko_id);

struct InstallOptions {
    bool system = false;        // the machine-wide folders instead of the user's
    std::string profile;        // one Chromium user-data-dir instead of the usual folders
    bool chrome = false;        // Chromium and Google Chrome
    bool firefox = false;       // Firefox (with neither flag: all browsers)
    std::string extension_dir;  // the unpacked extension; found when empty
    std::string home;           // the profile the host is to use; kept as it was when empty
    bool default_home = false;  // forget a chosen profile: the user's default again
};

// BrowserConfigPath: where `browser install --home` records the profile the host uses:
// $XDG_CONFIG_HOME/morvell/browser-host.conf, else ~/.config/morvell/… ("" without a home).
// A file, not the environment: a browser started from a desktop menu passes none of ours.
std::string BrowserConfigPath();

// ConfiguredProfile: the profile directory that file names (*dir empty when there is no file).
// False with *why when it is there but cannot be used: not the user's own, writable by others,
// unreadable, or naming no absolute directory.
[[nodiscard]] bool ConfiguredProfile(std::string* dir, std::string* why);

// RunInstall: writes the manifests and prints where, and how to load the extension. Returns
// the exit status: 0 written, 1 failed (the reason on stderr).
int RunInstall(const InstallOptions& options);

}  // namespace morvell::browser
