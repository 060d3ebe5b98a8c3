// A real full disk: the profile on a small tmpfs made by the test, filled until only a little
// space is left. Each operation must succeed or fail its own way with the databases whole
// and in their old state, and succeed once space is freed. The injected full disk
// (SQLITE_FULL from the Nth write on) is one of the fault loops; this is the same on a real
// filesystem, where the log, its index and the files' growth all meet the limit.
//
// Mounting needs root and mount rights; where they are missing the tests are skipped.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "faults_support.h"
#include "operations.h"
#include "setup.h"
#include "temp_dir.h"

namespace morvell::test {
namespace {

// SmallDisk: a tmpfs of `size` mounted on a new directory for the life of the object.
class SmallDisk {
public:
    explicit SmallDisk(const char* size) {
        std::string buf_path = morvell::test::TempPattern("morvell-disk");
        char* buf = buf_path.data();
        if (mkdtemp(buf) == nullptr) {
            error_ = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        dir_ = buf;
        std::string options = std::string("size=") + size + ",mode=0700";
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            error_ = std::string("mount -t tmpfs: ") + std::strerror(errno);
            ::rmdir(dir_.c_str());
            dir_.clear();
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        if (!dir_.empty()) ::rmdir(dir_.c_str());
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::string& dir() const { return dir_; }

    bool Resize(const char* size) {
        std::string options = std::string("size=") + size + ",mode=0700";
        return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                       options.c_str()) == 0;
    }

    // Fill: a filler file takes all the space, then gives back `leave` bytes.
    void Fill(size_t leave) {
        std::string path = dir_ + "/filler";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        std::vector<char> chunk(4096, 'f');
        off_t size = 0;
        for (;;) {
            ssize_t n = ::write(fd, chunk.data(), chunk.size());
            if (n <= 0) break;
            size += n;
        }
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(::ftruncate(fd, size > (off_t)leave ? size - (off_t)leave : 0), 0);
        ::close(fd);
    }
    void Unfill() { ::unlink((dir_ + "/filler").c_str()); }

    size_t Free() const {
        struct statvfs st {};
        return ::statvfs(dir_.c_str(), &st) == 0 ? (size_t)st.f_bavail * st.f_frsize : 0;
    }

private:
    std::string dir_;
    std::string error_;
    bool mounted_ = false;
};

class DiskFull : public FaultFixture {};

// WhyNot: why the test cannot mount its disk here, or empty.
std::string WhyNot(const SmallDisk& disk) {
    if (::geteuid() != 0) return "mounting a tmpfs needs root";
    if (!disk.mounted()) return "mounting is not permitted here (" + disk.error() + ")";
    return {};
}

// Each operation in a copy of its prepared profile on a filled tmpfs, leaving from nothing to
// a little more than the log's index needs.
TEST_F(DiskFull, OperationsOnAFullFilesystemFailCleanlyAndSucceedOnceThereIsSpace) {
    {
        SmallDisk probe("256k");
        if (std::string why = WhyNot(probe); !why.empty()) GTEST_SKIP() << why;
    }

    GenerateRequestOp generate(false);
    InstallOp install(false);
    StoreImportOp import;
    RegistrySetOp set_value;
    for (Operation* op : std::vector<Operation*>{&generate, &install, &import, &set_value}) {
        SCOPED_TRACE(op->Name());
        // Each operation starts from its own prepared profile.
        template_ = std::make_unique<TestProfile>(true);
        PrepareTemplate(*op);
        ASSERT_FALSE(HasFailure());
        Snapshot clean = CleanCall(*op);
        ASSERT_FALSE(HasFailure());

        int failures = 0, successes = 0;
        for (size_t leave : {0, 4096, 16384, 32768, 49152, 65536, 98304, 131072, 163840}) {
            SCOPED_TRACE("free " + std::to_string(leave));
            // A new disk each time: the platform keeps idle connections to the last profile's
            // files open, and their space is only given back when they close.
            SmallDisk disk("256k");
            ASSERT_TRUE(disk.mounted()) << disk.error();
            std::string profile = disk.dir() + "/profile";
            ASSERT_EQ(::mkdir(profile.c_str(), 0700), 0) << std::strerror(errno);
            ASSERT_EQ(Fresh(profile), profile);
            // Read before filling and after emptying: a reader of a logged database needs
            // space for the log's index itself. Freeing space changes no content.
            Snapshot before = Snap(profile), after;
            disk.Fill(leave);
            const size_t free_space = disk.Free();
            op->plan = nullptr;
            Outcome out = Call(*op, profile, nullptr, nullptr);
            disk.Unfill();
            after = Snap(profile);
            ExpectIntact(after);
            // Judged as a full disk: a failure must say so.
            static const faults::Plan kFull{faults::Kind::kWrite, 1, faults::Mode::kPersistent,
                                            SQLITE_FULL};
            op->plan = &kFull;
            op->Check(out, before, after, clean);
            op->plan = nullptr;
            std::printf("%s with %zu bytes free: %s, error %lu, %s\n", op->Name(), free_space,
                        out.success ? "success" : "failure", (unsigned long)out.error,
                        Messages(out.boxes).c_str());
            (out.success ? successes : failures)++;
            if (!out.success && op->Retriable()) {
                Snapshot again_after;
                Outcome again = Call(*op, profile, nullptr, &again_after);
                EXPECT_TRUE(again.success)
                    << "fails with space free again: " << Messages(again.boxes) << " error "
                    << again.error;
                ExpectIntact(again_after);
                op->Check(again, after, again_after, clean);
            }
        }
        EXPECT_GT(failures, 0) << "the disk was never full enough to fail the call";
        EXPECT_GT(successes, 0) << "the call never succeeded with space left";
    }
}

// Making a profile on a disk too small for it: setup reports the failure, the registry stays
// whole, and setup completes once the disk is larger.
TEST_F(DiskFull, SetupOnASmallDiskReportsFailureAndCompletesWithSpace) {
    SmallDisk disk("128k");
    if (std::string why = WhyNot(disk); !why.empty()) GTEST_SKIP() << why;
    std::string profile = disk.dir() + "/profile";
    setenv("MORVELL_HOME", profile.c_str(), 1);

    std::vector<SetupStep> steps;
    std::string error;
    EXPECT_FALSE(morvell::Setup(&steps, &error)) << "setup filled the disk and said it worked";
    EXPECT_FALSE(error.empty());
    ASSERT_TRUE(disk.Resize("16m")) << std::strerror(errno);
    Snapshot small = Snap(profile);
    ExpectIntact(small);
    EXPECT_TRUE(small.registry.exists);

    steps.clear();
    error.clear();
    EXPECT_TRUE(morvell::Setup(&steps, &error)) << error;
    for (const SetupStep& s : steps) EXPECT_EQ(s.hr, S_OK) << s.module;
    ExpectIntact(Snap(profile));
    // The profile works: the provider is there and the control is registered.
    EXPECT_TRUE(EnumeratedContainers().empty());
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"MORVELL.MorvellCtrl.1", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    if (key) RegCloseKey(key);
}

}  // namespace
}  // namespace morvell::test
