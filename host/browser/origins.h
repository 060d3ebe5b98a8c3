// origins.h — which web origins may script the control: the user's decisions, kept in the
// profile (browser.db), and the rules an origin must meet to be allowed at all.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::sqlite {
class Database;
}

namespace morvell::browser {

// NormalizeOrigin: "scheme://host[:port]" in canonical form — scheme and host lower-cased, a
// default port (80 for http, 443 for https) dropped. Refuses a path, query, fragment or user
// info, an empty or non-ASCII host, and a port outside 1..65535. False with *why otherwise.
[[nodiscard]] bool NormalizeOrigin(std::string_view text, std::string* origin, std::string* why);

// MayBeAllowed: whether a normalized origin can be allowed at all: https, or http on
// 127.0.0.1 or localhost (development).
bool MayBeAllowed(const std::string& origin);

enum class Decision { kUndecided, kAllow, kDeny };

// OriginStore: the decisions in the profile's browser.db (created 0600).
class OriginStore {
public:
    // Open: the profile's store; NULL with *why when the profile or the file cannot be opened.
    static std::unique_ptr<OriginStore> Open(std::string* why);
    ~OriginStore();

    // Lookup: the decision for a normalized origin; false on a database error.
    [[nodiscard]] bool Lookup(const std::string& origin, Decision* decision);
    // Set: records allow or deny for a normalized origin (replacing an earlier decision).
    [[nodiscard]] bool Set(const std::string& origin, Decision decision);
    // SetAllowUnlessDenied: records allow unless a deny is stored, in one transaction, so that
    // a deny written meanwhile by another process wins; *after is the decision then stored.
    [[nodiscard]] bool SetAllowUnlessDenied(const std::string& origin, Decision* after);
    // List: every decision, by origin.
    [[nodiscard]] bool List(std::vector<std::pair<std::string, Decision>>* out);

private:
    explicit OriginStore(std::unique_ptr<platform::sqlite::Database> db);
    std::unique_ptr<platform::sqlite::Database> db_;
};

}  // namespace morvell::browser
