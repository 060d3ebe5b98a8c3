// origins.cpp — origin rules and the decisions store.
#include "origins.h"

#include <platform_host.h>
#include <platform_sqlite.h>
#include <winerror.h>

namespace morvell::browser {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS origins ("
    " origin TEXT PRIMARY KEY NOT NULL,"
    " decision TEXT NOT NULL CHECK (decision IN ('allow', 'deny')));";

}  // namespace

bool NormalizeOrigin(std::string_view text, std::string* origin, std::string* why) {
    auto fail = [&](const char* what) {
        *why = what;
        return false;
    };
    size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return fail("an origin is scheme://host[:port]");
    if (sep > 32) return fail("the scheme of the origin is not valid");
    std::string scheme;
    for (size_t i = 0; i < sep; ++i) {
        char c = text[i];
        bool ok = IsAlpha(c) || (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.'));
        if (!ok) return fail("the scheme of the origin is not valid");
        scheme += Lower(c);
    }
    std::string_view rest = text.substr(sep + 3);
    if (rest.find_first_of("/?#") != std::string_view::npos)
        return fail("an origin has no path, query or fragment");
    if (rest.find('@') != std::string_view::npos) return fail("an origin has no user name");

    std::string host;
    std::string_view port_text;
    if (!rest.empty() && rest[0] == '[') {
        // An IPv6 literal: hex digits, ':' and '.' inside the brackets.
        size_t close = rest.find(']');
        if (close == std::string_view::npos || close == 1)
            return fail("the host of the origin is not valid");
        for (size_t i = 1; i < close; ++i) {
            char c = Lower(rest[i]);
            if (!(IsDigit(c) || (c >= 'a' && c <= 'f') || c == ':' || c == '.'))
                return fail("the host of the origin is not valid");
        }
        host = "[";
        for (size_t i = 1; i < close; ++i) host += Lower(rest[i]);
        host += "]";
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return fail("the host of the origin is not valid");
            port_text = after.substr(1);
            if (port_text.empty()) return fail("the port of the origin is empty");
        }
    } else {
        size_t colon = rest.find(':');
        std::string_view name = rest.substr(0, colon);
        if (colon != std::string_view::npos) {
            port_text = rest.substr(colon + 1);
            if (port_text.empty()) return fail("the port of the origin is empty");
        }
        if (name.empty()) return fail("the origin has no host");
        // Letters, digits, '-' in dot-separated labels (a browser gives international names in
        // their ASCII form).
        bool label_start = true;
        for (char c : name) {
            if (c == '.') {
                if (label_start) return fail("the host of the origin has an empty label");
                label_start = true;
            } else if (IsAlpha(c) || IsDigit(c) || c == '-' || c == '_') {
                label_start = false;
            } else {
                return fail("the host of the origin is not valid");
            }
            host += Lower(c);
        }
        if (label_start) return fail("the host of the origin has an empty label");
    }
    // No DNS name is longer; the browser never gives a longer host.
    if (host.size() > 253) return fail("the host of the origin is too long");
    std::string result = scheme + "://" + host;
    if (!port_text.empty()) {
        if (port_text.size() > 5) return fail("the port of the origin is not in 1..65535");
        unsigned port = 0;
        for (char c : port_text) {
            if (!IsDigit(c)) return fail("the port of the origin is not a number");
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port == 0 || port > 65535) return fail("the port of the origin is not in 1..65535");
        bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
        if (!default_port) result += ":" + std::to_string(port);
    }
    *origin = std::move(result);
    return true;
}

bool MayBeAllowed(const std::string& origin) {
    if (origin.rfind("https://", 0) == 0) return true;
    for (const char* local : {"http://127.0.0.1", "http://localhost"}) {
        std::string prefix = local;
        if (origin == prefix || origin.rfind(prefix + ":", 0) == 0) return true;
    }
    return false;
}

OriginStore::OriginStore(std::unique_ptr<platform::sqlite::Database> db) : db_(std::move(db)) {}
OriginStore::~OriginStore() = default;

std::unique_ptr<OriginStore> OriginStore::Open(std::string* why) {
    auto db = platform::sqlite::Database::Open("browser.db", 0600, kSchema);
    if (!db) {
        std::string dir = platform::ProfileDirectory();
        *why = dir.empty() ? "the profile directory cannot be used"
                           : "cannot open " + dir + "/browser.db";
        return nullptr;
    }
    return std::unique_ptr<OriginStore>(new OriginStore(std::move(db)));
}

bool OriginStore::Lookup(const std::string& origin, Decision* decision) {
    platform::sqlite::Statement st(*db_, "SELECT decision FROM origins WHERE origin = ?1");
    if (!st.ok()) return false;
    st.Bind(1, origin);
    int rc = st.Step();
    if (rc == SQLITE_DONE) {
        *decision = Decision::kUndecided;
        return true;
    }
    if (rc != SQLITE_ROW) return false;
    *decision = st.Text(0) == "allow" ? Decision::kAllow : Decision::kDeny;
    return true;
}

bool OriginStore::Set(const std::string& origin, Decision decision) {
    if (decision == Decision::kUndecided) return false;
    DWORD rc = db_->Transaction([&]() -> DWORD {
        platform::sqlite::Statement st(
            *db_,
            "INSERT INTO origins (origin, decision) VALUES (?1, ?2) "
            "ON CONFLICT (origin) DO UPDATE SET decision = excluded.decision");
        if (!st.ok()) return platform::sqlite::ErrorFromSqlite(st.prepare_rc());
        st.Bind(1, origin).Bind(2, std::string(decision == Decision::kAllow ? "allow" : "deny"));
        int step = st.Step();
        return step == SQLITE_DONE ? ERROR_SUCCESS : platform::sqlite::ErrorFromSqlite(step);
    });
    return rc == ERROR_SUCCESS;
}

bool OriginStore::SetAllowUnlessDenied(const std::string& origin, Decision* after) {
    DWORD rc = db_->Transaction([&]() -> DWORD {
        platform::sqlite::Statement st(
            *db_,
            "INSERT INTO origins (origin, decision) VALUES (?1, 'allow') "
            "ON CONFLICT (origin) DO NOTHING");
        if (!st.ok()) return platform::sqlite::ErrorFromSqlite(st.prepare_rc());
        st.Bind(1, origin);
        int step = st.Step();
        if (step != SQLITE_DONE) return platform::sqlite::ErrorFromSqlite(step);
        platform::sqlite::Statement read(*db_, "SELECT decision FROM origins WHERE origin = ?1");
        if (!read.ok()) return platform::sqlite::ErrorFromSqlite(read.prepare_rc());
        read.Bind(1, origin);
        step = read.Step();
        if (step != SQLITE_ROW) return platform::sqlite::ErrorFromSqlite(step);
        *after = read.Text(0) == "allow" ? Decision::kAllow : Decision::kDeny;
        return ERROR_SUCCESS;
    });
    return rc == ERROR_SUCCESS;
}

bool OriginStore::List(std::vector<std::pair<std::string, Decision>>* out) {
    platform::sqlite::Statement st(*db_, "SELECT origin, decision FROM origins ORDER BY origin");
    if (!st.ok()) return false;
    out->clear();
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW)
        out->emplace_back(st.Text(0), st.Text(1) == "allow" ? Decision::kAllow : Decision::kDeny);
    return rc == SQLITE_DONE;
}

}  // namespace morvell::browser
