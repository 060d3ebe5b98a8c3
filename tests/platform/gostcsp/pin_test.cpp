// Private keys under a PIN, through the provider functions with the recording UI backend: the
// PIN asked for a container's first key and to use a protected one, wrong PINs counted in
// keys.db (before they are tried) up to the lock, cancel and nobody to ask, PINs given in
// advance, changing and removing the PIN, wrapped keys bound to their rows, no plain scalar of
// a protected key left in the file, and a keys.db of the old form taken as it is.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "key_search.h"
#include "provider_sandbox.h"
#include "test_support.h"

namespace provider_test {
namespace {

using morvell::test::RecordingUi;

const BYTE kData[] = "the data signed";

std::string Code(DWORD e) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", unsigned(e));
    return buf;
}

// Sql: runs statements on keys.db from outside the provider; the first column of the last row.
std::string Sql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out = "open failed";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        out.clear();
        sqlite3_busy_timeout(db, 5000);
        const char* tail = sql.c_str();
        while (*tail) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, tail, -1, &st, &tail) != SQLITE_OK) {
                out = std::string("error ") + sqlite3_errmsg(db);
                break;
            }
            if (!st) break;
            int rc;
            while ((rc = sqlite3_step(st)) == SQLITE_ROW)
                out = sqlite3_column_text(st, 0) ? (const char*)sqlite3_column_text(st, 0) : "NULL";
            if (rc != SQLITE_DONE) out = std::string("error ") + sqlite3_errmsg(db);
            sqlite3_finalize(st);
        }
    }
    sqlite3_close(db);
    return out;
}

class Pins : public Sandbox {
protected:
    std::string KeysDb() const { return home_ + "/keys.db"; }

    // Make: a container with the given key pairs, its first key under `pin` ("" for none).
    void Make(const char16_t* name, const std::string& pin, std::initializer_list<DWORD> specs) {
        HCRYPTPROV prov = Acquire(name, CRYPT_NEWKEYSET);
        ASSERT_NE(prov, 0u);
        ui_.QueuePin(pin);
        for (DWORD spec : specs) {
            HCRYPTKEY key = 0;
            ASSERT_TRUE(CryptGenKey(prov, spec, 0, &key)) << Code(GetLastError());
            CryptDestroyKey(key);
        }
        CryptReleaseContext(prov, 0);
        ui_.pins.clear();
        ui_.prompts.clear();
    }

    // Sign: signs kData in `prov` with `spec` and checks the signature with the container's
    // public key; the error, 0 when it signed and verified.
    DWORD Sign(HCRYPTPROV prov, DWORD spec = AT_SIGNATURE) {
        HCRYPTHASH h = 0;
        EXPECT_TRUE(CryptCreateHash(prov, CALG_GR3411, 0, 0, &h));
        EXPECT_TRUE(CryptHashData(h, kData, sizeof kData, 0));
        BYTE sig[64];
        DWORD size = 0;
        EXPECT_TRUE(CryptSignHashW(h, spec, nullptr, 0, nullptr, &size));  // never asks
        size = sizeof sig;
        DWORD err = CryptSignHashW(h, spec, nullptr, 0, sig, &size) ? 0 : GetLastError();
        if (err == 0) {
            HCRYPTKEY pub = 0;
            EXPECT_TRUE(CryptGetUserKey(prov, spec, &pub));
            EXPECT_TRUE(CryptVerifySignatureW(h, sig, size, pub, nullptr, 0))
                << Code(GetLastError());
            CryptDestroyKey(pub);
        }
        CryptDestroyHash(h);
        return err;
    }

    // SignOnce: a new context on `name`, one signature with `answer` queued (or nothing).
    DWORD SignOnce(const char16_t* name, const std::string* answer, DWORD flags = 0) {
        HCRYPTPROV prov = Acquire(name, flags);
        EXPECT_NE(prov, 0u);
        if (answer) ui_.QueuePin(*answer);
        DWORD err = Sign(prov);
        CryptReleaseContext(prov, 0);
        ui_.pins.clear();
        return err;
    }

    CONTAINER_PIN_STATE State(const char16_t* name) {
        CONTAINER_PIN_STATE state{99, 99};
        HCRYPTPROV prov = Acquire(name, 0);
        DWORD size = sizeof state;
        EXPECT_TRUE(CryptGetProvParam(prov, PP_CONTAINER_PIN_STATE, reinterpret_cast<BYTE*>(&state),
                                      &size, 0));
        CryptReleaseContext(prov, 0);
        return state;
    }

    DWORD Change(const char16_t* name, const char* current, const char* fresh) {
        HCRYPTPROV prov = Acquire(name, 0);
        CONTAINER_PIN_CHANGE change{current, fresh};
        DWORD err = CryptSetProvParam(prov, PP_CONTAINER_CHANGE_PIN,
                                      reinterpret_cast<const BYTE*>(&change), 0)
                        ? 0
                        : GetLastError();
        CryptReleaseContext(prov, 0);
        return err;
    }

    std::string Prompts() const {
        std::string out;
        for (const auto& p : ui_.prompts) out += morvell::test::PromptText(p) + "; ";
        return out;
    }

    RecordingUi ui_;
};

TEST_F(Pins, FirstKeyAsksForANewPinAndItsUseAsksToUnlockOncePerContext) {
    HCRYPTPROV prov = Acquire(u"карта", CRYPT_NEWKEYSET);
    ASSERT_NE(prov, 0u);
    ui_.QueuePin("1234");
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 0, &key)) << Code(GetLastError());
    CryptDestroyKey(key);
    ASSERT_EQ(ui_.prompts.size(), 1u);
    EXPECT_EQ(ui_.prompts[0].purpose, UINT(PLATFORM_PIN_NEW));
    EXPECT_EQ(ui_.prompts[0].container, u"карта");
    // The context that was given the PIN uses it: a signature and a second key, nothing asked.
    EXPECT_EQ(Sign(prov), 0u);
    ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 0, &key)) << Code(GetLastError());
    CryptDestroyKey(key);
    EXPECT_EQ(ui_.prompts.size(), 1u) << Prompts();
    CryptReleaseContext(prov, 0);
    CONTAINER_PIN_STATE state = State(u"карта");
    EXPECT_EQ(state.dwState, DWORD(CONTAINER_PIN_SET));
    EXPECT_EQ(state.dwTriesLeft, 10u);

    // A new context asks once, then keeps the key for both key specs.
    prov = Acquire(u"карта", 0);
    ui_.QueuePin("1234");
    EXPECT_EQ(Sign(prov), 0u);
    EXPECT_EQ(Sign(prov, AT_KEYEXCHANGE), 0u);
    ASSERT_EQ(ui_.prompts.size(), 2u) << Prompts();
    EXPECT_EQ(ui_.prompts[1].purpose, UINT(PLATFORM_PIN_UNLOCK));
    EXPECT_EQ(ui_.prompts[1].tries_left, 10);
    CryptReleaseContext(prov, 0);
    const std::string right = "1234";
    EXPECT_EQ(SignOnce(u"карта", &right), 0u);
    EXPECT_EQ(ui_.prompts.size(), 3u) << Prompts();

    // A second key of a protected container is made under its PIN, asked to unlock.
    Make(u"half", "0000", {AT_SIGNATURE});
    prov = Acquire(u"half", 0);
    ui_.QueuePin("0000");
    ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 0, &key)) << Code(GetLastError());
    CryptDestroyKey(key);
    ASSERT_EQ(ui_.prompts.size(), 1u);
    EXPECT_EQ(ui_.prompts[0].purpose, UINT(PLATFORM_PIN_UNLOCK));
    CryptReleaseContext(prov, 0);
    EXPECT_EQ(Sql(KeysDb(),
                  "SELECT count(*) FROM container_keys k JOIN containers c ON c.id = "
                  "k.container WHERE c.name = 'half' AND k.wrapped_key IS NOT NULL"),
              "2")
        << "both keys wrapped";

    // An empty answer: no PIN, nothing asked later; a second key of a plain container asks nothing.
    Make(u"plain", "", {AT_SIGNATURE, AT_KEYEXCHANGE});
    EXPECT_EQ(State(u"plain").dwState, DWORD(CONTAINER_PIN_NONE));
    EXPECT_EQ(SignOnce(u"plain", nullptr), 0u);
    EXPECT_TRUE(ui_.prompts.empty()) << Prompts();
}

TEST_F(Pins, CancelOrNobodyToAskFailsWithoutCountingAndANewKeyGetsNoPinWithoutABackend) {
    Make(u"c", "pin", {AT_SIGNATURE});
    struct Case {
        const char* what;
        bool backend;
        bool cancel;
        DWORD flags;
        size_t prompts;
    } cases[] = {
        {"cancelled", true, true, 0, 1},
        {"nothing queued", true, false, 0, 1},
        {"no backend", false, false, 0, 0},
        {"silent context", true, false, CRYPT_SILENT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ui_.prompts.clear();
        if (!c.backend) PlatformSetUiBackend(nullptr);
        if (c.cancel) ui_.QueueCancel();
        HCRYPTPROV prov = Acquire(u"c", c.flags);
        EXPECT_EQ(Sign(prov), DWORD(SCARD_W_CANCELLED_BY_USER));
        CryptReleaseContext(prov, 0);
        EXPECT_EQ(ui_.prompts.size(), c.prompts) << Prompts();
        ui_.pins.clear();
        if (!c.backend) ui_.Install();
    }
    EXPECT_EQ(State(u"c").dwTriesLeft, 10u) << "a cancel is no wrong PIN";

    // Cancelling the new PIN fails the key's making; the container is left without it.
    HCRYPTPROV prov = Acquire(u"d", CRYPT_NEWKEYSET);
    ui_.QueueCancel();
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptGenKey(prov, AT_KEYEXCHANGE, 0, &key));
    EXPECT_EQ(GetLastError(), DWORD(SCARD_W_CANCELLED_BY_USER));
    EXPECT_FALSE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
    EXPECT_EQ(GetLastError(), DWORD(NTE_NO_KEY));
    // Without a backend a new key simply has no PIN.
    PlatformSetUiBackend(nullptr);
    ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 0, &key)) << Code(GetLastError());
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    EXPECT_EQ(State(u"d").dwState, DWORD(CONTAINER_PIN_NONE));
}

TEST_F(Pins, WrongPinsAreCountedInTheFileAndTheTenthLocksUntilUnlocked) {
    Make(u"w", "right", {AT_SIGNATURE});
    const std::string wrong = "wrong", right = "right";
    for (int i = 0; i < 4; ++i) EXPECT_EQ(SignOnce(u"w", &wrong), DWORD(SCARD_W_WRONG_CHV));
    EXPECT_EQ(Sql(KeysDb(), "SELECT failures FROM container_pins"), "4");
    EXPECT_EQ(ui_.prompts.back().tries_left, 7);
    // A right PIN resets the count.
    EXPECT_EQ(SignOnce(u"w", &right), 0u);
    EXPECT_EQ(Sql(KeysDb(), "SELECT failures FROM container_pins"), "0");
    for (int i = 0; i < 10; ++i) {
        ui_.prompts.clear();
        EXPECT_EQ(SignOnce(u"w", &wrong), DWORD(SCARD_W_WRONG_CHV)) << i;
        ASSERT_EQ(ui_.prompts.size(), 1u) << "one ask per operation";
        EXPECT_EQ(ui_.prompts[0].tries_left, 10 - i);
    }
    // Locked, as another reader of the file sees it: nothing is asked, a right PIN is refused too.
    EXPECT_EQ(Sql(KeysDb(), "SELECT failures FROM container_pins"), "10");
    ui_.prompts.clear();
    EXPECT_EQ(SignOnce(u"w", &right), DWORD(SCARD_W_CHV_BLOCKED));
    EXPECT_TRUE(ui_.prompts.empty()) << Prompts();
    HCRYPTPROV prov = Acquire(u"w", 0);
    ASSERT_TRUE(
        CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("right"), 0));
    EXPECT_EQ(Sign(prov), DWORD(SCARD_W_CHV_BLOCKED));
    EXPECT_EQ(State(u"w").dwState, DWORD(CONTAINER_PIN_LOCKED));
    EXPECT_EQ(Change(u"w", "right", "other"), DWORD(SCARD_W_CHV_BLOCKED));
    // Unlocking wants the right PIN; then the container is whole again.
    EXPECT_FALSE(
        CryptSetProvParam(prov, PP_CONTAINER_UNLOCK, reinterpret_cast<const BYTE*>("wrong"), 0));
    EXPECT_EQ(GetLastError(), DWORD(SCARD_W_WRONG_CHV));
    EXPECT_TRUE(
        CryptSetProvParam(prov, PP_CONTAINER_UNLOCK, reinterpret_cast<const BYTE*>("right"), 0))
        << Code(GetLastError());
    EXPECT_EQ(Sign(prov), 0u);
    CryptReleaseContext(prov, 0);
    CONTAINER_PIN_STATE state = State(u"w");
    EXPECT_EQ(state.dwState, DWORD(CONTAINER_PIN_SET));
    EXPECT_EQ(state.dwTriesLeft, 10u);
}

// The count is committed before the PIN is tried: a process killed while it checks a right PIN
// leaves the try counted.
TEST_F(Pins, AProcessKilledWhileTryingAPinHasUsedUpTheTry) {
    Make(u"k", "right", {AT_SIGNATURE});
    pid_t pid = fork();
    if (pid == 0) {
        execl(GOSTCSP_PIN_PROBE, GOSTCSP_PIN_PROBE, "k", "right", (char*)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    bool counted = false;
    for (int i = 0; i < 2500 && !counted; ++i) {
        counted = Sql(KeysDb(), "SELECT failures FROM container_pins") == "1";
        if (!counted) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(counted) << "the try was not counted while the PIN was being checked";
    EXPECT_TRUE(WIFSIGNALED(status)) << "the probe ended before it was killed";
    EXPECT_EQ(State(u"k").dwTriesLeft, 9u);
}

TEST_F(Pins, PinsGivenInAdvanceAreUsedInsteadOfAskingAndCountedTheSame) {
    HCRYPTPROV prov = Acquire(u"g", CRYPT_NEWKEYSET);
    ASSERT_TRUE(
        CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("given"), 0));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 0, &key));
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    EXPECT_TRUE(ui_.prompts.empty()) << Prompts();
    EXPECT_EQ(State(u"g").dwState, DWORD(CONTAINER_PIN_SET));

    prov = Acquire(u"g", 0);
    ASSERT_TRUE(
        CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("nope"), 0));
    EXPECT_EQ(Sign(prov), DWORD(SCARD_W_WRONG_CHV));
    EXPECT_TRUE(ui_.prompts.empty()) << Prompts();
    EXPECT_EQ(State(u"g").dwTriesLeft, 9u);
    ASSERT_TRUE(
        CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("given"), 0));
    EXPECT_EQ(Sign(prov), 0u);
    EXPECT_EQ(State(u"g").dwTriesLeft, 10u);

    std::string long_pin(PLATFORM_PIN_MAX + 1, 'x');
    EXPECT_FALSE(CryptSetProvParam(prov, PP_SIGNATURE_PIN,
                                   reinterpret_cast<const BYTE*>(long_pin.c_str()), 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_DATA));
    EXPECT_FALSE(CryptSetProvParam(prov, PP_SIGNATURE_PIN, nullptr, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("x"), 1));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_FLAGS));
    EXPECT_FALSE(CryptSetProvParam(prov, PP_NAME, reinterpret_cast<const BYTE*>("x"), 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_TYPE));
    CryptReleaseContext(prov, 0);
    HCRYPTPROV verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    EXPECT_FALSE(
        CryptSetProvParam(verify, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("x"), 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_KEYSET));
    CONTAINER_PIN_STATE state;
    DWORD size = sizeof state;
    EXPECT_FALSE(CryptGetProvParam(verify, PP_CONTAINER_PIN_STATE, reinterpret_cast<BYTE*>(&state),
                                   &size, 0));
    CryptReleaseContext(verify, 0);
}

TEST_F(Pins, ChangingThePinRewrapsBothKeysAndTheOldPinStopsWorking) {
    Make(u"ch", "old", {AT_SIGNATURE, AT_KEYEXCHANGE});
    const std::string old_pin = "old", new_pin = "new";
    const std::string wrapped_before =
        Sql(KeysDb(), "SELECT group_concat(hex(wrapped_key)) FROM container_keys");

    EXPECT_EQ(Change(u"ch", "bad", "new"), DWORD(SCARD_W_WRONG_CHV));
    EXPECT_EQ(State(u"ch").dwTriesLeft, 9u) << "a wrong current PIN counts";
    EXPECT_EQ(Sql(KeysDb(), "SELECT group_concat(hex(wrapped_key)) FROM container_keys"),
              wrapped_before);
    EXPECT_EQ(Change(u"ch", "old", "new"), 0u);
    EXPECT_NE(Sql(KeysDb(), "SELECT group_concat(hex(wrapped_key)) FROM container_keys"),
              wrapped_before);
    EXPECT_EQ(SignOnce(u"ch", &old_pin), DWORD(SCARD_W_WRONG_CHV));
    EXPECT_EQ(SignOnce(u"ch", &new_pin), 0u);
    // The exchange key moved too: it agrees under the new PIN.
    HCRYPTPROV prov = Acquire(u"ch", 0);
    ui_.QueuePin("new");
    HCRYPTKEY mine = 0, peer = 0, agree = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &mine));
    DWORD size = 0;
    ASSERT_TRUE(CryptExportKey(mine, 0, PUBLICKEYBLOB, 0, nullptr, &size));
    std::vector<BYTE> blob(size);
    ASSERT_TRUE(CryptExportKey(mine, 0, PUBLICKEYBLOB, 0, blob.data(), &size));
    ASSERT_TRUE(CryptImportKey(prov, blob.data(), size, 0, 0, &peer));
    EXPECT_TRUE(CryptImportKey(prov, blob.data(), size, mine, 0, &agree)) << Code(GetLastError());
    for (HCRYPTKEY k : {agree, peer, mine})
        if (k) CryptDestroyKey(k);
    CryptReleaseContext(prov, 0);

    // Removing it: plain keys, nothing asked; setting one again on a plain container.
    EXPECT_EQ(Change(u"ch", "new", ""), 0u);
    EXPECT_EQ(Sql(KeysDb(), "SELECT count(*) FROM container_keys WHERE private_key IS NOT NULL"),
              "2");
    EXPECT_EQ(Sql(KeysDb(), "SELECT count(*) FROM container_pins"), "0");
    ui_.prompts.clear();
    EXPECT_EQ(SignOnce(u"ch", nullptr), 0u);
    EXPECT_TRUE(ui_.prompts.empty()) << Prompts();
    EXPECT_EQ(Change(u"ch", nullptr, "again"), 0u);
    const std::string again = "again";
    EXPECT_EQ(SignOnce(u"ch", &new_pin), DWORD(SCARD_W_WRONG_CHV));
    EXPECT_EQ(SignOnce(u"ch", &again), 0u);
}

// Every wrapped key opens only in its own row: the same PIN and salt do not let it be moved to
// the other key spec or to another container. A moved key is a damaged container, not a
// wrong PIN.
TEST_F(Pins, AWrappedKeyMovedToAnotherRowDoesNotOpen) {
    struct Case {
        const char* what;
        const char* sql;
    } cases[] = {
        {"swapped between the two key specs",
         "CREATE TEMP TABLE before AS SELECT spec, wrapped_key FROM container_keys WHERE "
         "container = (SELECT id FROM containers WHERE name = 'victim');"
         "UPDATE container_keys SET wrapped_key = (SELECT wrapped_key FROM before b WHERE "
         "b.spec <> container_keys.spec) WHERE container = (SELECT id FROM containers WHERE "
         "name = 'victim')"},
        {"copied with its PIN from another container",
         "UPDATE container_pins SET salt = (SELECT salt FROM container_pins WHERE container = "
         "(SELECT id FROM containers WHERE name = 'donor')), pin_check = (SELECT pin_check FROM "
         "container_pins WHERE container = (SELECT id FROM containers WHERE name = 'donor')) "
         "WHERE container = (SELECT id FROM containers WHERE name = 'victim');"
         "UPDATE container_keys SET wrapped_key = (SELECT wrapped_key FROM container_keys k "
         "WHERE k.spec = 2 AND k.container = (SELECT id FROM containers WHERE name = 'donor')) "
         "WHERE spec = 2 AND container = (SELECT id FROM containers WHERE name = 'victim')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Make(u"victim", "same", {AT_SIGNATURE, AT_KEYEXCHANGE});
        Make(u"donor", "same", {AT_SIGNATURE});
        const std::string pin = "same";
        ASSERT_EQ(SignOnce(u"victim", &pin), 0u);
        ASSERT_EQ(Sql(KeysDb(), c.sql), "");
        EXPECT_EQ(SignOnce(u"victim", &pin), DWORD(NTE_BAD_KEYSET));
        EXPECT_EQ(State(u"victim").dwTriesLeft, 10u) << "the PIN was right";
        for (const char16_t* name : {u"victim", u"donor"}) {
            HCRYPTPROV gone = 0;
            CryptAcquireContextW(&gone, name, nullptr, PROV_GOST_2001_DH, CRYPT_DELETEKEYSET);
        }
    }
}

// A protected key is never in keys.db (or its log) in the clear: neither one made under a PIN
// nor a plain one given a PIN later.
TEST_F(Pins, TheFileHoldsNoPlainScalarOfAProtectedKey) {
    Make(u"later", "", {AT_SIGNATURE, AT_KEYEXCHANGE});
    morvell::test::KeyNeedles plain = morvell::test::ReadKeyNeedles(KeysDb());
    ASSERT_TRUE(plain.self_check) << "the search must find the plain keys first";
    ASSERT_EQ(plain.keys.size(), 2u);
    EXPECT_EQ(Change(u"later", nullptr, "1234"), 0u);

    // A key imported under a PIN: its scalar is known here, so it is searched for too.
    std::vector<BYTE> d = Hex("7a929ade789bb9be10ed359dd39a72c11b60961f49397eee1d19ce9891ec3b28");
    std::vector<BYTE> blob = {PRIVATEKEYBLOB,
                              CUR_BLOB_VERSION,
                              0,
                              0,
                              0x23,
                              0x2e,
                              0,
                              0,
                              'M',
                              'A',
                              'G',
                              '2',
                              0x00,
                              0x02,
                              0,
                              0};
    std::vector<BYTE> params = Hex(kParamsA);
    blob.insert(blob.end(), params.begin(), params.end());
    blob.insert(blob.end(), d.begin(), d.end());
    HCRYPTPROV prov = Acquire(u"imported", CRYPT_NEWKEYSET);
    ui_.QueuePin("5678");
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptImportKey(prov, blob.data(), DWORD(blob.size()), 0, 0, &key))
        << Code(GetLastError());
    CryptDestroyKey(key);
    EXPECT_EQ(Sign(prov), 0u);
    CryptReleaseContext(prov, 0);

    EXPECT_EQ(Sql(KeysDb(), "SELECT count(*) FROM container_keys WHERE private_key IS NOT NULL"),
              "0");
    std::string file = morvell::test::ReadFile(KeysDb());
    struct stat st {};
    if (::stat((KeysDb() + "-wal").c_str(), &st) == 0)
        file += morvell::test::ReadFile(KeysDb() + "-wal");
    EXPECT_EQ(morvell::test::FindNeedle(file, plain.needles), "");
    const std::string le(d.begin(), d.end()), be(d.rbegin(), d.rend());
    EXPECT_EQ(file.find(le), std::string::npos);
    EXPECT_EQ(file.find(be), std::string::npos);
    EXPECT_EQ(file.find(ToHex(d)), std::string::npos);
}

// A keys.db written before keys could carry a PIN: its keys work as they were, unprotected,
// and can be given a PIN.
TEST_F(Pins, AKeysDbOfTheOldFormIsTakenAsItIs) {
    Make(u"source", "", {AT_SIGNATURE});
    const std::string pub = Sql(KeysDb(), "SELECT hex(public_key) FROM container_keys");
    const std::string priv = Sql(KeysDb(), "SELECT hex(private_key) FROM container_keys");
    ASSERT_EQ(priv.size(), 64u);
    // The same key, now in a keys.db of the old form.
    const std::string old_db = KeysDb();
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((old_db + suffix).c_str());
    ::close(::open(old_db.c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_EQ(
        Sql(old_db,
            "CREATE TABLE containers(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL "
            "UNIQUE);"
            "CREATE TABLE container_keys(container INTEGER NOT NULL REFERENCES containers(id) "
            "ON DELETE CASCADE, spec INTEGER NOT NULL CHECK(spec IN (1, 2)), paramset TEXT NOT "
            "NULL,"
            " public_key BLOB NOT NULL CHECK(length(public_key) = 64), private_key BLOB NOT NULL "
            "CHECK(length(private_key) = 32), flags INTEGER NOT NULL, certificate BLOB,"
            " PRIMARY KEY(container, spec));"
            "CREATE TABLE pending_containers(container INTEGER PRIMARY KEY REFERENCES "
            "containers(id) ON DELETE CASCADE, pid INTEGER NOT NULL, started TEXT NOT NULL);"
            "INSERT INTO containers(name) VALUES('old');"
            "INSERT INTO container_keys VALUES(1, 2, '1.2.643.2.2.35.1', x'" +
                pub + "', x'" + priv + "', 0, x'3000');"),
        "");
    EXPECT_EQ(State(u"old").dwState, DWORD(CONTAINER_PIN_NONE));
    EXPECT_EQ(SignOnce(u"old", nullptr), 0u);
    EXPECT_TRUE(ui_.prompts.empty()) << Prompts();
    EXPECT_EQ(Sql(old_db, "SELECT hex(certificate) FROM container_keys"), "3000");
    EXPECT_EQ(Change(u"old", nullptr, "4321"), 0u);
    const std::string pin = "4321";
    EXPECT_EQ(SignOnce(u"old", &pin), 0u);
    EXPECT_EQ(Sql(old_db, "SELECT count(*) FROM container_keys WHERE private_key IS NULL"), "1");
}

// A keys.db written before 2012 keys (2001 sizes only, no algorithm): its keys, a wrapped one
// among them, open under their PIN as they did, and the container takes a 2012 key beside them.
TEST_F(Pins, AKeysDbFromBefore2012KeysIsTakenAsItIs) {
    Make(u"old", "1234", {AT_SIGNATURE});
    const std::string row = Sql(
        KeysDb(),
        "SELECT hex(public_key) || ',' || hex(wrapped_key) || ',' || paramset FROM container_keys");
    const std::string pin_row =
        Sql(KeysDb(),
            "SELECT hex(salt) || ',' || kdf_t || ',' || kdf_m || ',' || kdf_p || "
            "',' || hex(pin_check) FROM container_pins");
    auto field = [](const std::string& text, int n) {
        size_t at = 0;
        for (int i = 0; i < n; ++i) at = text.find(',', at) + 1;
        return text.substr(at, text.find(',', at) - at);
    };
    const std::string old_db = KeysDb();
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((old_db + suffix).c_str());
    ::close(::open(old_db.c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_EQ(
        Sql(old_db,
            "CREATE TABLE containers(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL "
            "UNIQUE);"
            "CREATE TABLE container_keys(container INTEGER NOT NULL REFERENCES containers(id) ON "
            "DELETE "
            "CASCADE, spec INTEGER NOT NULL CHECK(spec IN (1, 2)), paramset TEXT NOT NULL, "
            "public_key "
            "BLOB NOT NULL CHECK(length(public_key) = 64), private_key BLOB CHECK(private_key IS "
            "NULL OR "
            "length(private_key) = 32), flags INTEGER NOT NULL, certificate BLOB, wrapped_key BLOB "
            "CHECK(wrapped_key IS NULL OR length(wrapped_key) = 60), PRIMARY KEY(container, spec), "
            "CHECK((private_key IS NULL) <> (wrapped_key IS NULL)));"
            "CREATE TABLE container_pins(container INTEGER PRIMARY KEY REFERENCES containers(id) "
            "ON "
            "DELETE CASCADE, salt BLOB NOT NULL CHECK(length(salt) = 16), kdf_t INTEGER NOT NULL, "
            "kdf_m "
            "INTEGER NOT NULL, kdf_p INTEGER NOT NULL, pin_check BLOB NOT NULL "
            "CHECK(length(pin_check) = "
            "32), failures INTEGER NOT NULL DEFAULT 0 CHECK(failures >= 0));"
            "CREATE TABLE pending_containers(container INTEGER PRIMARY KEY REFERENCES "
            "containers(id) ON "
            "DELETE CASCADE, pid INTEGER NOT NULL, started TEXT NOT NULL);"
            "INSERT INTO containers(name) VALUES('old');"
            "INSERT INTO container_keys(container, spec, paramset, public_key, flags, wrapped_key) "
            "VALUES(1, 2, '" +
                field(row, 2) + "', x'" + field(row, 0) + "', 0, x'" + field(row, 1) +
                "');"
                "INSERT INTO container_pins(container, salt, kdf_t, kdf_m, kdf_p, pin_check) "
                "VALUES(1, x'" +
                field(pin_row, 0) + "', " + field(pin_row, 1) + ", " + field(pin_row, 2) + ", " +
                field(pin_row, 3) + ", x'" + field(pin_row, 4) + "');"),
        "");
    const std::string pin = "1234", wrong = "4321";
    EXPECT_EQ(SignOnce(u"old", &wrong), DWORD(SCARD_W_WRONG_CHV));
    EXPECT_EQ(SignOnce(u"old", &pin), 0u);
    EXPECT_EQ(Sql(old_db, "SELECT algorithm FROM container_keys"), "2001");

    HCRYPTPROV prov = Acquire(u"old", 0);
    ASSERT_NE(prov, 0u);
    ui_.QueuePin(pin);
    HCRYPTKEY key = 0;
    EXPECT_TRUE(CryptGenKey(prov, CALG_DH_GR3410_12_512_SF, 0, &key)) << std::hex << GetLastError();
    if (key) CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    EXPECT_EQ(
        Sql(old_db,
            "SELECT group_concat(spec || ':' || algorithm || ':' || length(wrapped_key)) FROM "
            "(SELECT * FROM container_keys ORDER BY spec)"),
        "1:2012:92,2:2001:60");
}

}  // namespace
}  // namespace provider_test
