// operations.h — the operations the fault loops make and how each is judged: the call's
// own failure path, and which states of the databases it may leave.
#pragma once

#include <gtest/gtest.h>
#include <wincrypt.h>
#include <winreg.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <objbase.h>
#include <platform_host.h>

#include "faults_support.h"
#include "script_host.h"
#include "test_support.h"

namespace morvell::test {

// ---- The operations --------------------------------------------------------------------

const char16_t kContextMessage[] =
    u"Ошибка получения контекста криптопровайдера.\nПопробуйте выполнить генерацию через минуту.";
const char16_t kNoParser[] = u"Не установлен парсер XML 4";
const char16_t kBound[] = u"Сертификат установлен в контейнер.";
const char16_t kNoKey[] = u"Не найден закрытый ключ";
const char16_t kNoProvider[] = u"Не получены имя и тип криптопровайдера КриптоПро.";

inline bool OneOf(const std::u16string& s, const std::vector<std::u16string>& set) {
    return std::find(set.begin(), set.end(), s) != set.end();
}

// GenerateRequest with the sample description, next to an existing container. Success leaves
// the new container with the key pair the request carries. A failure may leave the container
// the control made before failing — empty when key generation failed, with its key pair when
// the request could not be built — and each of these shows the messages of its step.
class GenerateRequestOp : public Operation {
public:
    // first: the profile's first container, keys.db made by this very call.
    explicit GenerateRequestOp(bool first) : first_(first) {}
    const char* Name() const override {
        return first_ ? "GenerateRequest (first container)" : "GenerateRequest";
    }
    bool Retriable() const override { return false; }  // the container name is taken then

    void PrepareTemplate() override {
        sample_ = platform::WideFromUtf8(ReadFile(std::string(REQUEST_FIXTURES) + "/sample.xml"));
        if (first_) return;
        HCRYPTPROV prov = 0;
        ASSERT_TRUE(
            CryptAcquireContextW(&prov, u"other", nullptr, PROV_GOST_2001_DH, CRYPT_NEWKEYSET));
        HCRYPTKEY key = 0;
        EXPECT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 0, &key));
        if (key) CryptDestroyKey(key);
        CryptReleaseContext(prov, 0);
    }

    void Begin() override {
        HRESULT hr = S_OK;
        host_ = ScriptHost::Create(&hr);
        ASSERT_NE(host_, nullptr) << HResultName(hr);
    }
    Outcome Call() override {
        CallOutcome out = host_->Call(u"GenerateRequest", {CallArg::String(sample_)});
        Outcome o;
        o.hr = out.hr;
        o.text = out.text;
        o.success = out.hr == S_OK && !out.text.empty();
        return o;
    }
    void End() override { host_.reset(); }

    void Check(const Outcome& out, const Snapshot& before, const Snapshot& after,
               const Snapshot& clean) override {
        EXPECT_EQ(out.hr, S_OK) << "the failure value is a string, not a dispatch error";
        EXPECT_EQ(after.registry.rows, before.registry.rows);
        EXPECT_EQ(after.certstore.rows, before.certstore.rows);
        // The other container is never touched.
        EXPECT_EQ(ContainerRows(after, "other"), ContainerRows(before, "other"));
        // A keys.db that a failed first open left without its tables holds no container.
        auto names = HasTables(after.dir + "/keys.db")
                         ? Query(after.dir + "/keys.db", "SELECT name FROM containers ORDER BY id")
                         : Rows{};
        auto keys = ContainerRows(after, "morvell-sample");
        const size_t had = first_ ? 0 : 1;
        bool created = names.size() == had + 1 && names[had][0] == "morvell-sample";
        EXPECT_TRUE(names.size() == had || created) << Join(names);
        if (out.success) {
            ASSERT_TRUE(created) << "a request without its container";
            ASSERT_EQ(keys.size(), 1u) << "a request without its key pair";
            EXPECT_EQ(keys[0][0], "1");  // the exchange key
            // The request carries the stored public key, and the stored key pair works.
            std::string der = ReferenceBase64Decode(out.text);
            EXPECT_NE(der.find(Unhex(keys[0][1])), std::string::npos);
            EXPECT_TRUE(KeyPairWorks(u"morvell-sample"));
            EXPECT_TRUE(out.boxes.empty()) << Messages(out.boxes);
        } else if (!created) {
            // Nothing made: the parser could not be created or the container not made.
            ASSERT_EQ(out.boxes.size(), 1u) << Messages(out.boxes);
            EXPECT_TRUE(OneOf(out.boxes[0], {kContextMessage, kNoParser})) << Messages(out.boxes);
        } else if (keys.empty()) {
            // Key generation failed: at most its one message.
            EXPECT_LE(out.boxes.size(), 1u) << Messages(out.boxes);
            for (const auto& b : out.boxes)
                EXPECT_EQ(b.rfind(u"Ошибка генерации ключей.\n", 0), 0u) << Messages(out.boxes);
        } else {
            // The key pair was stored, the request could not be built: the pair is whole.
            ASSERT_EQ(keys.size(), 1u);
            EXPECT_TRUE(KeyPairWorks(u"morvell-sample"));
            EXPECT_LE(out.boxes.size(), 1u) << Messages(out.boxes);
            for (const auto& b : out.boxes)
                EXPECT_TRUE(
                    OneOf(b, {u"Ошибка получения имени субъекта.", u"Ошибка получения версии ОС",
                              u"Ошибка получения подписи криптопровайдера",
                              u"Ошибка экспорта открытого ключа"}))
                    << Messages(out.boxes);
        }
        // The provider, read again through the platform, sees what the file holds.
        std::vector<std::string> listed;
        for (std::string name : EnumeratedContainers())
            listed.push_back(name.substr(name.find_last_of('\\') + 1));
        ASSERT_EQ(listed.size(), names.size());
        for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(listed[i], names[i][0]);
        (void)clean;
    }

private:
    static bool HasTables(const std::string& path) {
        return !Query(path, "SELECT 1 FROM sqlite_master WHERE name = 'container_keys'").empty();
    }
    // ContainerRows: key spec, public key (hex), private key (its digest) and certificate (hex)
    // of each key of a container.
    static std::vector<std::vector<std::string>> ContainerRows(const Snapshot& s,
                                                               const std::string& name) {
        if (!HasTables(s.dir + "/keys.db")) return {};
        return Query(s.dir + "/keys.db",
                     "SELECT k.spec, hex(k.public_key), k.private_key, hex(k.certificate) "
                     "FROM container_keys k JOIN containers c ON c.id = k.container "
                     "WHERE c.name = '" +
                         name + "' ORDER BY k.spec");
    }

    bool first_;
    std::u16string sample_;
    std::unique_ptr<ScriptHost> host_;
};

// InstallCertToStore of a certificate whose key is in a container: the binding (the
// certificate into the container) and the store's copy are two changes, each kept whole;
// true exactly when the store has the certificate; messages follow what was stored.
class InstallOp : public Operation {
public:
    // first: the profile's first certificate, certstore.db made by this very call.
    explicit InstallOp(bool first) : first_(first) {}
    const char* Name() const override {
        return first_ ? "InstallCertToStore (first certificate)" : "InstallCertToStore";
    }

    void PrepareTemplate() override {
        std::string pem = ReadFile(std::string(CERT_FIXTURES) + "/ee_xa.key");
        ASSERT_TRUE(ImportExchangeKey(u"faults-xa", PemBody(pem)));
        if (!first_) AddToMy(ReadFile(std::string(CERT_FIXTURES) + "/ca.der"));
        cert_ = platform::WideFromUtf8(
            OpensslBase64Lines(ReadFile(std::string(CERT_FIXTURES) + "/ee_xa.der")));
    }
    void Begin() override {
        HRESULT hr = S_OK;
        host_ = ScriptHost::Create(&hr);
        ASSERT_NE(host_, nullptr) << HResultName(hr);
    }
    Outcome Call() override {
        CallOutcome out = host_->Call(u"InstallCertToStore", {CallArg::String(cert_)});
        Outcome o;
        o.hr = out.hr;
        o.success = out.hr == S_OK && out.type == VT_BOOL && out.flag == VARIANT_TRUE;
        return o;
    }
    void End() override { host_.reset(); }

    void Check(const Outcome& out, const Snapshot& before, const Snapshot& after,
               const Snapshot& clean) override {
        EXPECT_EQ(out.hr, S_OK);
        EXPECT_EQ(after.registry.rows, before.registry.rows);
        bool bound = after.keys.rows == clean.keys.rows;
        bool stored = after.certstore.rows == clean.certstore.rows;
        EXPECT_TRUE(bound || after.keys.rows == before.keys.rows) << "keys.db torn";
        EXPECT_TRUE(stored || SameOrEmpty(before.certstore, after.certstore))
            << "certstore.db torn";
        EXPECT_EQ(out.success, stored) << "true exactly when the store has the certificate";

        const std::vector<std::u16string> binding_failures = {
            u"Не удалось получить контекст криптопровайдера КриптоПро.",
            u"Не удалось получить закрытый ключ пользователя.",
            u"Не удалось получить длину открытого ключа из закрытого.",
            u"Не удалось получить открытый ключ из закрытого.",
            u"Ошибка установки сертификата в контейнер."};
        const std::vector<std::u16string> store_failures = {
            u"Не удалось открыть хранилище Личные.", u"Не удалось установить свойства сертификата.",
            u"Не удалось установить сертификат в хранилище."};
        const auto& boxes = out.boxes;
        if (boxes.size() == 1 && OneOf(boxes[0], {kNoKey, kNoProvider})) {
            // Stopped before the binding.
            EXPECT_FALSE(out.success);
            EXPECT_FALSE(bound);
        } else {
            ASSERT_GE(boxes.size(), 1u);
            if (bound)
                EXPECT_EQ(boxes[0], kBound) << Messages(boxes);
            else
                EXPECT_TRUE(OneOf(boxes[0], binding_failures)) << Messages(boxes);
            if (out.success) {
                EXPECT_EQ(boxes.size(), 1u) << Messages(boxes);
            } else {
                ASSERT_EQ(boxes.size(), 2u) << Messages(boxes);
                EXPECT_TRUE(OneOf(boxes[1], store_failures)) << Messages(boxes);
            }
        }
        // Read again through the platform: the store lists the certificate with its key
        // binding exactly when the call said so.
        EXPECT_EQ(MyHashes().size(), (stored ? 1u : 0u) + (first_ ? 0u : 1u));
    }

private:
    bool first_;
    std::u16string cert_;
    std::unique_ptr<ScriptHost> host_;
};

// CertAddEncodedCertificateToStore into MY (a new certificate), with the store opened and
// closed around it as a caller does.
class StoreImportOp : public Operation {
public:
    const char* Name() const override { return "CertAddEncodedCertificateToStore"; }
    void PrepareTemplate() override {
        AddToMy(ReadFile(std::string(CERT_FIXTURES) + "/ca.der"));
        der_ = ReadFile(std::string(CERT_FIXTURES) + "/ee_a.der");
    }
    Outcome Call() override {
        Outcome o;
        HCERTSTORE my =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
        if (my == nullptr) {
            o.error = GetLastError();
            return o;
        }
        o.success = CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                     reinterpret_cast<const BYTE*>(der_.data()),
                                                     (DWORD)der_.size(), CERT_STORE_ADD_NEW,
                                                     nullptr) != FALSE;
        if (!o.success) o.error = GetLastError();
        o.listed = CountInStore(my);
        CertCloseStore(my, 0);
        return o;
    }
    void Check(const Outcome& out, const Snapshot& before, const Snapshot& after,
               const Snapshot& clean) override {
        CheckPlatformCall(out, before.certstore, after.certstore, clean.certstore);
        EXPECT_EQ(after.registry.rows, before.registry.rows);
        // The handle that made the change and a new one both list what the file holds (a
        // handle whose list could not be read lists nothing).
        if (out.listed > 0) {
            EXPECT_EQ(out.listed, out.success ? 2 : 1);
        }
        EXPECT_EQ(MyHashes().size(), out.success ? 2u : 1u);
    }

private:
    std::string der_;
};

// CertDeleteCertificateFromStore of one of two certificates of MY, found by its hash.
class StoreDeleteOp : public Operation {
public:
    const char* Name() const override { return "CertDeleteCertificateFromStore"; }
    void PrepareTemplate() override {
        AddToMy(ReadFile(std::string(CERT_FIXTURES) + "/ca.der"));
        AddToMy(ReadFile(std::string(CERT_FIXTURES) + "/ee_a.der"));
        std::vector<std::string> hashes = MyHashes();
        ASSERT_EQ(hashes.size(), 2u);
        hash_ = Unhex(hashes[1]);
    }
    Outcome Call() override {
        Outcome o;
        HCERTSTORE my =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
        if (my == nullptr) {
            o.error = GetLastError();
            return o;
        }
        CRYPT_HASH_BLOB blob{(DWORD)hash_.size(), reinterpret_cast<BYTE*>(hash_.data())};
        PCCERT_CONTEXT c = CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH,
                                                      &blob, nullptr);
        if (c == nullptr) {
            o.error = GetLastError();
        } else {
            o.success = CertDeleteCertificateFromStore(c) != FALSE;
            if (!o.success) o.error = GetLastError();
        }
        o.listed = CountInStore(my);
        CertCloseStore(my, 0);
        return o;
    }
    void Check(const Outcome& out, const Snapshot& before, const Snapshot& after,
               const Snapshot& clean) override {
        CheckPlatformCall(out, before.certstore, after.certstore, clean.certstore);
        EXPECT_EQ(after.registry.rows, before.registry.rows);
        if (out.listed > 0) {
            EXPECT_EQ(out.listed, out.success ? 1 : 2);
        }
        EXPECT_EQ(MyHashes().size(), out.success ? 1u : 2u);
    }

private:
    std::string hash_;
};

const char16_t kFaultKey[] = u"Software\\Morvell Faults";

// RegSetValueExW replacing a small value with a larger one (several pages).
class RegistrySetOp : public Operation {
public:
    const char* Name() const override { return "RegSetValueExW"; }
    void PrepareTemplate() override {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kFaultKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        std::string old(100, 'o');
        EXPECT_EQ(RegSetValueExW(key, u"Value", 0, REG_BINARY,
                                 reinterpret_cast<const BYTE*>(old.data()), (DWORD)old.size()),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    Outcome Call() override {
        Outcome o;
        HKEY key = nullptr;
        LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kFaultKey, 0, KEY_SET_VALUE, &key);
        if (rc == ERROR_SUCCESS) {
            std::string value(9000, 'n');
            rc = RegSetValueExW(key, u"Value", 0, REG_BINARY,
                                reinterpret_cast<const BYTE*>(value.data()), (DWORD)value.size());
            RegCloseKey(key);
        }
        o.success = rc == ERROR_SUCCESS;
        o.error = (DWORD)rc;
        return o;
    }
    void Check(const Outcome& out, const Snapshot& before, const Snapshot& after,
               const Snapshot& clean) override {
        CheckPlatformCall(out, before.registry, after.registry, clean.registry);
        // Read through the platform: the old value or — after success only — the new one.
        BYTE buf[10000];
        DWORD size = sizeof buf, type = 0;
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kFaultKey, 0, KEY_QUERY_VALUE, &key),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegQueryValueExW(key, u"Value", nullptr, &type, buf, &size), ERROR_SUCCESS);
        RegCloseKey(key);
        EXPECT_EQ(size, out.success ? 9000u : 100u);
    }
};

// The control's DllRegisterServer in a profile where it is not registered: many registry
// changes, each its own transaction, as on the home platform. A failure is reported
// (SELFREG_E_*) and leaves part of the registration, never a value that is not the
// registration's; S_OK means all of it is there; registering again completes it.
class RegisterControlOp : public Operation {
public:
    const char* Name() const override { return "DllRegisterServer"; }
    ~RegisterControlOp() override {
        if (module_) FreeLibrary(module_);
    }
    void PrepareTemplate() override {
        HMODULE m = module_ = LoadLibraryW(u"Morvell.ocx");
        ASSERT_NE(m, nullptr);
        auto unregister = EntryPoint<HRESULT (*)()>(m, "DllUnregisterServer");
        register_ = EntryPoint<HRESULT (*)()>(m, "DllRegisterServer");
        ASSERT_NE(unregister, nullptr);
        ASSERT_NE(register_, nullptr);
        ASSERT_EQ(unregister(), S_OK);
    }
    Outcome Call() override {
        Outcome o;
        o.hr = register_();
        o.success = o.hr == S_OK;
        return o;
    }
    void Check(const Outcome& out, const Snapshot& before, const Snapshot& after,
               const Snapshot& clean) override {
        if (out.success) {
            EXPECT_EQ(after.registry.rows, clean.registry.rows);
        } else {
            EXPECT_TRUE(out.hr == SELFREG_E_TYPELIB || out.hr == SELFREG_E_CLASS)
                << std::hex << out.hr;
            auto part = WithoutSequence(after.registry.rows);
            auto old = WithoutSequence(before.registry.rows);
            auto all = WithoutSequence(clean.registry.rows);
            EXPECT_TRUE(std::includes(part.begin(), part.end(), old.begin(), old.end()))
                << "registration removed something";
            EXPECT_TRUE(std::includes(all.begin(), all.end(), part.begin(), part.end()))
                << "a value that is not the registration's";
        }
        EXPECT_EQ(after.keys.rows, before.keys.rows);
        EXPECT_EQ(after.certstore.rows, before.certstore.rows);
    }

private:
    HMODULE module_ = nullptr;  // held while register_ points into it
    HRESULT (*register_)() = nullptr;
};

// NearCheckpoint: another operation, in a profile whose registry log is a few frames short of
// SQLite's automatic checkpoint, so that the checkpoint (writes into the file, syncs) runs
// inside the call and meets the faults. A checkpoint's failure must not fail a committed
// change, and a torn checkpoint must leave the log to recover from.
class NearCheckpoint : public Operation {
public:
    explicit NearCheckpoint(Operation& inner) : inner_(inner) {
        name_ = std::string(inner.Name()) + " (registry near its checkpoint)";
    }
    const char* Name() const override { return name_.c_str(); }
    bool Retriable() const override { return inner_.Retriable(); }
    void PrepareTemplate() override {
        inner_.PrepareTemplate();
        FillRegistryLog(3);
    }
    void Begin() override { inner_.Begin(); }
    void End() override { inner_.End(); }
    Outcome Call() override {
        inner_.plan = plan;
        return inner_.Call();
    }
    void Check(const Outcome& out, const Snapshot& before, const Snapshot& after,
               const Snapshot& clean) override {
        inner_.plan = plan;
        inner_.Check(out, before, after, clean);
    }

private:
    Operation& inner_;
    std::string name_;
};

}  // namespace morvell::test
