// platform_sqlite.h — the profile databases (registry.db, certstore.db, keys.db) as the
// platform areas share them. Not part of the emulated API.
//
// Each change is one transaction (BEGIN IMMEDIATE … COMMIT): a crash leaves the old or the new
// state. A closed Database keeps its connection idle in the process for the next Open of the
// same file (same path, device and inode, same process): the control opens a profile database
// several times a call, and a fresh connection costs more than the call's own queries. A database
// locked by another process is waited for briefly (bounded), then the operation fails with
// ERROR_BUSY. A corrupt file is reported (ERROR_FILE_CORRUPT) and never overwritten or recreated.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>

#include "windef.h"

namespace platform::sqlite {

// ErrorFromSqlite: the Win32 error code for an SQLite result code.
DWORD ErrorFromSqlite(int rc);

class Statement;

class Database {
public:
    // Open: opens (creating with `file_mode` when missing) the profile file `name` and runs
    // `schema` (idempotent CREATE … IF NOT EXISTS statements). NULL + last error on failure.
    static std::unique_ptr<Database> Open(const char* name, int file_mode, const char* schema);
    // OpenPath: the same for an explicit path (tests, benchmarks).
    static std::unique_ptr<Database> OpenPath(const std::string& path, int file_mode,
                                              const char* schema);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* handle() const { return db_; }
    const std::string& path() const { return path_; }

    // Exec: runs SQL without results. Returns ERROR_SUCCESS or the mapped error.
    [[nodiscard]] DWORD Exec(const char* sql);
    // Transaction: runs `body` inside BEGIN IMMEDIATE … COMMIT; `body` returns ERROR_SUCCESS to
    // commit, anything else to roll back (that code is returned). Retries a busy start within
    // the bounded wait; never leaves a transaction open.
    [[nodiscard]] DWORD Transaction(const std::function<DWORD()>& body);
    // ForgetPagesWhenClosed: the connection drops its page cache (SQLite wipes what it frees)
    // before it is kept idle, and is closed instead once it wrote, for a file of secrets. Its
    // kept statements hold nothing read (a reset statement releases its registers) nor bound
    // (bindings are cleared).
    void ForgetPagesWhenClosed() { forget_pages_ = true; }

private:
    Database(sqlite3* db, std::string path, uint64_t dev, uint64_t ino)
        : db_(db), path_(std::move(path)), dev_(dev), ino_(ino) {}
    sqlite3* db_;
    std::string path_;
    uint64_t dev_;  // the file the connection was opened on, so an idle connection is reused
    uint64_t ino_;  // only for the same file
    bool forget_pages_ = false;
    bool wrote_ = false;  // a transaction ran on it
};

// Statement: a prepared statement. Statements are kept prepared per connection and reused
// (reset, bindings cleared) by the next Statement of the same SQL; one in use is never shared.
class Statement {
public:
    Statement(Database& db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    int prepare_rc() const { return prepare_rc_; }
    Statement& Bind(int index, int64_t value);
    Statement& Bind(int index, const std::string& text);
    Statement& BindBlob(int index, const void* data, size_t size);
    Statement& BindNull(int index);
    // Step: SQLITE_ROW, SQLITE_DONE or an error code.
    int Step();
    void Reset();
    int64_t Int(int column) const;
    std::string Text(int column) const;
    const void* Blob(int column) const;
    size_t Size(int column) const;
    bool IsNull(int column) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
    bool cached_ = false;  // taken from the connection's statement cache, reset and handed back
    int prepare_rc_ = SQLITE_OK;
};

}  // namespace platform::sqlite
