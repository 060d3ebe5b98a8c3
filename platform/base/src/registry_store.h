// registry_store.h — the registry's SQL layer on registry.db (registry_store.cpp): the schema,
// the statements, the transactions and the memo of what reads found. registry.cpp, the API
// layer, holds the registry's lock around every call into it.
//
// A key is a row of reg_keys (parent, name as written, fold for lookups and order); a value is
// a row of reg_values. The three hives are rows with fixed ids; ids are never reused.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "platform_sqlite.h"
#include "windef.h"

// Not exported: only base's own registry.cpp calls it, directly rather than through the PLT.
#pragma GCC visibility push(hidden)

namespace platform::registry {

constexpr int64_t kHklm = 1;
constexpr int64_t kHkcu = 2;
constexpr int64_t kHku = 3;

// Fold: a name as lookups and the order compare it (ASCII upper case).
std::string Fold(const std::string& name);

struct ValueRow {
    bool found = false;
    DWORD type = 0;
    std::string name;  // for enumeration
    std::string data;
};
struct KeyRow {
    bool found = false;
    std::string name, cls;
    int64_t written = 0;
};
struct InfoRow {
    bool found = false;
    std::string cls;
    uint64_t written = 0;
    DWORD subkeys = 0, max_sub = 0, max_class = 0, values = 0, max_vname = 0, max_vdata = 0;
};

// Body: the code a registry call runs inside Store::Read or Store::Write, taken by reference
// (it lives until the end of the call) so that handing it down allocates nothing.
template <typename Scope>
class Body {
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Body>>>
    Body(F&& f)  // implicit: made from the call's lambda
        : fn_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* fn, Scope& s) -> DWORD {
              return (*static_cast<std::remove_reference_t<F>*>(fn))(s);
          }) {}
    DWORD operator()(Scope& s) const { return call_(fn_, s); }

private:
    void* fn_;
    DWORD (*call_)(void*, Scope&);
};

class ReadScope;
class WriteScope;

struct Snapshot;  // the memo: rows read, valid for one data version and one count of writes

// ReadScope: the reads of one registry call. It answers from the connection's snapshot when that
// is known to be the file's state, else from the file inside the call's read transaction
// (recording what it read); version() is the data version the answers are of.
class ReadScope {
public:
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

    int64_t version() const { return version_; }

    DWORD KeyExists(int64_t id, bool* exists);
    // FindChild: *child = 0 when `parent` has no subkey `name`.
    DWORD FindChild(int64_t parent, const std::string& name, int64_t* child);
    DWORD Value(int64_t key, const std::string& fold, ValueRow* row);
    DWORD EnumKey(int64_t parent, int64_t index, KeyRow* row);
    DWORD EnumValue(int64_t key, int64_t index, ValueRow* row);
    DWORD Info(int64_t id, InfoRow* row);

protected:
    enum class Source {
        kSnapshotOnly,  // trusted for this call: a miss gives kSnapshotMiss, to read the file
        kFile,          // inside a read transaction; recorded into `snapshot_` when there is one
    };
    ReadScope(sqlite::Database& db, Snapshot* snapshot, Source source, int64_t version)
        : db_(db), snapshot_(snapshot), source_(source), version_(version) {}

    sqlite::Database& db_;
    Snapshot* snapshot_;
    Source source_;
    int64_t version_;  // -1: not known (a write transaction, or the file would not say)

    friend class Store;
};

// WriteScope: the one write transaction of a registry call. Its reads see the transaction's own
// changes and go past the snapshot; whatever comes of it, the snapshot is not trusted after.
class WriteScope : public ReadScope {
public:
    DWORD HasChildren(int64_t id, bool* has);
    // Parent: *parent = 0 for a hive or a missing key.
    DWORD Parent(int64_t id, int64_t* parent);
    DWORD InsertChild(int64_t parent, const std::string& name, const std::string* cls,
                      int64_t* child);
    DWORD SetValue(int64_t key, const std::string& name, DWORD type, const BYTE* data, DWORD size);
    // DeleteValue: *deleted is false when there was no such value.
    DWORD DeleteValue(int64_t key, const std::string& fold, bool* deleted);
    // DeleteSubtree: key `id` (or, `keep_self`, only its values and subkeys) and all below it.
    DWORD DeleteSubtree(int64_t id, bool keep_self);
    // Touch: the key's last write time is now.
    DWORD Touch(int64_t id);

private:
    explicit WriteScope(sqlite::Database& db) : ReadScope(db, nullptr, Source::kFile, -1) {}
    friend class Store;
};

// Store: this process's connection to one registry.db, with the snapshot of what it read.
class Store {
public:
    // Open: the connection to `path` (created with the schema when missing); NULL and *error
    // (a registry error code) when it cannot be opened.
    static std::shared_ptr<Store> Open(const std::string& path, DWORD* error);
    Store(std::unique_ptr<sqlite::Database> db, std::string path, pid_t pid);  // through Open
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& path() const { return path_; }
    pid_t pid() const { return pid_; }

    // Read: runs `body` on one state of the file. Within a scripted call, once a read has
    // checked the snapshot against the file, later reads of the same call are answered from it
    // alone; a change by another process is seen at the next call (outside any call: at the
    // next read); a change by this process at once.
    DWORD Read(Body<ReadScope> body);
    // Write: runs `body` in one write transaction, committed when it returns ERROR_SUCCESS.
    DWORD Write(Body<WriteScope> body);

private:
    std::unique_ptr<sqlite::Database> db_;
    std::string path_;
    pid_t pid_;  // the process that opened it
    std::unique_ptr<Snapshot> snapshot_;
};

}  // namespace platform::registry

#pragma GCC visibility pop
