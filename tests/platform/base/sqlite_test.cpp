// The profile databases' setup: a file is made ready (WAL, its schema) once, and every new
// connection to it still gets the connection's own settings, whether the setup ran or was
// found done.
#include <sqlite3.h>

#include <memory>
#include <string>

#include "base_test_util.h"
#include "platform_sqlite.h"

namespace {

using platform::sqlite::Database;

const char kSchemaA[] = "CREATE TABLE IF NOT EXISTS a(x INTEGER);";
const char kSchemaAB[] =
    "CREATE TABLE IF NOT EXISTS a(x INTEGER); CREATE TABLE IF NOT EXISTS b(y TEXT);";

std::string Pragma(Database& db, const char* name) {
    sqlite3_stmt* st = nullptr;
    std::string sql = std::string("PRAGMA ") + name;
    std::string value = "(none)";
    if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return value;
}

bool HasTable(Database& db, const char* table) {
    sqlite3_stmt* st = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db.handle(),
                           "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", -1, &st,
                           nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, table, -1, SQLITE_STATIC);
        found = sqlite3_step(st) == SQLITE_ROW;
    }
    sqlite3_finalize(st);
    return found;
}

// RawExec: SQL on a connection of its own, outside the wrapper (as another program would).
void RawExec(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

void ExpectConnectionSettings(Database& db, const std::string& what) {
    EXPECT_EQ(Pragma(db, "journal_mode"), "wal") << what;
    EXPECT_EQ(Pragma(db, "synchronous"), "1") << what;  // NORMAL
    EXPECT_EQ(Pragma(db, "foreign_keys"), "1") << what;
    EXPECT_EQ(Pragma(db, "wal_autocheckpoint"), "64") << what;
    EXPECT_EQ(Pragma(db, "journal_size_limit"), "65536") << what;
}

// Each case holds the first Database open, so the second Open is a new connection (an idle one
// would be reused) to a file whose setup is already done — or, after `meddle`, no longer is.
TEST(ProfileDatabase, ANewConnectionGetsItsSettingsAndTheSchemaItNeeds) {
    struct Case {
        const char* name;
        const char* second_schema;
        const char* meddle;  // run by another connection between the two opens, or null
        const char* table;   // must exist for the second connection
    } cases[] = {
        {"set up already", kSchemaA, nullptr, "a"},
        {"a schema that grew", kSchemaAB, nullptr, "b"},
        // A file made ready by another version, or by a process killed before its mark.
        {"a mark of another schema", kSchemaA, "DROP TABLE a; PRAGMA user_version=12345;", "a"},
        {"no mark", kSchemaA, "DROP TABLE a; PRAGMA user_version=0;", "a"},
    };
    for (const Case& c : cases) {
        TempHome home;
        const std::string path = home.path("t.db");
        auto first = Database::OpenPath(path, 0600, kSchemaA);
        ASSERT_NE(first, nullptr) << c.name;
        ExpectConnectionSettings(*first, std::string(c.name) + ", first");
        EXPECT_TRUE(HasTable(*first, "a")) << c.name;
        if (c.meddle) RawExec(path, c.meddle);
        auto second = Database::OpenPath(path, 0600, c.second_schema);
        ASSERT_NE(second, nullptr) << c.name;
        EXPECT_NE(second->handle(), first->handle()) << c.name;
        ExpectConnectionSettings(*second, std::string(c.name) + ", second");
        EXPECT_TRUE(HasTable(*second, c.table)) << c.name;
        // Foreign keys are enforced on the second connection too.
        EXPECT_EQ(second->Exec("CREATE TABLE IF NOT EXISTS p(id INTEGER PRIMARY KEY);"
                               "CREATE TABLE IF NOT EXISTS k(p INTEGER REFERENCES p(id));"),
                  DWORD(ERROR_SUCCESS));
        EXPECT_NE(second->Exec("INSERT INTO k VALUES(7)"), DWORD(ERROR_SUCCESS)) << c.name;
    }
}

// A file that is not a database is still refused, not set up over.
TEST(ProfileDatabase, AFileThatIsNotADatabaseIsRefusedAndKept) {
    TempHome home;
    const std::string path = home.path("t.db");
    const std::string junk(4096, 'x');
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, junk.data(), junk.size()), ssize_t(junk.size()));
        ::close(fd);
    }
    SetLastError(0);
    EXPECT_EQ(Database::OpenPath(path, 0600, kSchemaA), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_CORRUPT));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(junk.size()));
}

}  // namespace
