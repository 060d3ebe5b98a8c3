// CFile: open modes, share modes and the causes of failures.
#include <afx.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "temp_profile.h"

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class FileTest : public ::testing::Test {
protected:
    std::u16string Path(const char* name) { return Wide(files_.dir() + "/" + name); }
    std::string Read(const char* name) {
        std::ifstream in(files_.dir() + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    TempProfile profile_;
    TempFolder files_;
};

TEST_F(FileTest, CreateWriteReadTruncateAndKeep) {
    {
        CFile f(Path("a.txt").c_str(), CFile::modeCreate | CFile::modeWrite);
        f.Write("hello world", 11);
        EXPECT_EQ(f.GetLength(), 11u);
        EXPECT_EQ(f.GetFilePath(), Path("a.txt").c_str());
        EXPECT_EQ(f.GetFileName(), u"a.txt");
        f.Close();
    }
    EXPECT_EQ(Read("a.txt"), "hello world");
    {
        CFile f;
        ASSERT_TRUE(f.Open(Path("a.txt").c_str(),
                           CFile::modeReadWrite | CFile::modeCreate | CFile::modeNoTruncate));
        EXPECT_EQ(f.SeekToEnd(), 11u);
        f.Write("!", 1);
        f.SeekToBegin();
        char buf[32] = {};
        EXPECT_EQ(f.Read(buf, sizeof buf), 12u);
        EXPECT_EQ(std::string(buf), "hello world!");
        EXPECT_EQ(f.Read(buf, sizeof buf), 0u);  // at the end
        f.SetLength(5);
    }
    EXPECT_EQ(Read("a.txt"), "hello");
    { CFile f(Path("a.txt").c_str(), CFile::modeCreate | CFile::modeWrite); }
    EXPECT_EQ(Read("a.txt"), "");
}

TEST_F(FileTest, FailuresCarryTheirCause) {
    { CFile f(Path("exists.txt").c_str(), CFile::modeCreate | CFile::modeWrite); }
    struct Case {
        const char* what;
        std::u16string path;
        UINT flags;
        int cause;
    } cases[] = {
        {"missing file", Path("missing.txt"), CFile::modeRead, CFileException::fileNotFound},
        {"missing directory", Path("no/such/x.txt"), CFile::modeRead, CFileException::badPath},
        {"unmapped drive", u"Q:\\x.txt", CFile::modeRead, CFileException::badPath},
        {"a directory for writing", Path(""), CFile::modeWrite, CFileException::accessDenied},
        {"bad access bits", Path("exists.txt"), 3, CFileException::badPath},
    };
    for (const Case& c : cases) {
        CFile f;
        CFileException e;
        EXPECT_FALSE(f.Open(c.path.c_str(), c.flags, &e)) << c.what;
        EXPECT_EQ(e.m_cause, c.cause) << c.what << " os error " << e.m_lOsError;
        EXPECT_EQ(e.m_strFileName, c.path.c_str()) << c.what;
        EXPECT_EQ(f.m_hFile, CFile::hFileNull) << c.what;
    }
    try {
        CFile f(Path("missing.txt").c_str(), CFile::modeRead);
        ADD_FAILURE() << "no exception";
    } catch (CFileException* e) {
        EXPECT_EQ(e->m_cause, CFileException::fileNotFound);
        EXPECT_EQ(e->m_lOsError, ERROR_FILE_NOT_FOUND);
        WCHAR text[256];
        EXPECT_TRUE(e->GetErrorMessage(text, 256));
        EXPECT_NE(std::u16string(text).find(u"missing.txt was not found."), std::u16string::npos);
        e->Delete();
    }
}

TEST_F(FileTest, ShareModesDecideWhoElseMayOpen) {
    { CFile f(Path("s.txt").c_str(), CFile::modeCreate | CFile::modeWrite); }
    struct Case {
        const char* what;
        UINT first, second;
        bool allowed;
    } cases[] = {
        {"exclusive refuses readers", CFile::modeRead | CFile::shareExclusive,
         CFile::modeRead | CFile::shareDenyNone, false},
        {"compat is exclusive", CFile::modeRead | CFile::shareCompat,
         CFile::modeRead | CFile::shareDenyNone, false},
        {"deny write lets readers in", CFile::modeRead | CFile::shareDenyWrite,
         CFile::modeRead | CFile::shareDenyNone, true},
        {"deny write refuses writers", CFile::modeRead | CFile::shareDenyWrite,
         CFile::modeWrite | CFile::shareDenyNone, false},
        {"deny read refuses readers", CFile::modeWrite | CFile::shareDenyRead,
         CFile::modeRead | CFile::shareDenyNone, false},
        {"deny none lets writers in", CFile::modeReadWrite | CFile::shareDenyNone,
         CFile::modeWrite | CFile::shareDenyNone, true},
        {"a second opener must share what the first does", CFile::modeWrite | CFile::shareDenyNone,
         CFile::modeRead | CFile::shareDenyWrite, false},
    };
    for (const Case& c : cases) {
        CFile first;
        ASSERT_TRUE(first.Open(Path("s.txt").c_str(), c.first)) << c.what;
        CFile second;
        CFileException e;
        EXPECT_EQ(bool(second.Open(Path("s.txt").c_str(), c.second, &e)), c.allowed) << c.what;
        if (!c.allowed) {
            EXPECT_EQ(e.m_cause, CFileException::sharingViolation) << c.what;
        }
    }
}

TEST_F(FileTest, OperationsOnTheWrongModeThrow) {
    { CFile f(Path("r.txt").c_str(), CFile::modeCreate | CFile::modeWrite); }
    CFile f(Path("r.txt").c_str(), CFile::modeRead);
    try {
        f.Write("x", 1);
        ADD_FAILURE() << "no exception";
    } catch (CFileException* e) {
        EXPECT_EQ(e->m_cause, CFileException::accessDenied);
        e->Delete();
    }
    f.Close();
    char buf[4];
    try {
        f.Read(buf, 4);  // closed
        ADD_FAILURE() << "no exception";
    } catch (CFileException* e) {
        EXPECT_NE(e->m_cause, CFileException::none);
        e->Delete();
    }
}

TEST(FileException, OsErrorsMapToCauses) {
    struct Case {
        LONG err;
        int cause;
    } cases[] = {
        {ERROR_SUCCESS, CFileException::none},
        {ERROR_FILE_NOT_FOUND, CFileException::fileNotFound},
        {ERROR_PATH_NOT_FOUND, CFileException::badPath},
        {ERROR_TOO_MANY_OPEN_FILES, CFileException::tooManyOpenFiles},
        {ERROR_ACCESS_DENIED, CFileException::accessDenied},
        {ERROR_SHARING_VIOLATION, CFileException::sharingViolation},
        {ERROR_LOCK_VIOLATION, CFileException::lockViolation},
        {ERROR_HANDLE_EOF, CFileException::endOfFile},
        {ERROR_DISK_FULL, CFileException::diskFull},
        {ERROR_HANDLE_DISK_FULL, CFileException::diskFull},
        {ERROR_INVALID_DRIVE, CFileException::badPath},
        {ERROR_NEGATIVE_SEEK, CFileException::badSeek},
        {ERROR_CURRENT_DIRECTORY, CFileException::removeCurrentDir},
        {ERROR_BAD_FORMAT, CFileException::invalidFile},
        {ERROR_CRC, CFileException::hardIO},
        {ERROR_CANNOT_MAKE, CFileException::directoryFull},
        {123456, CFileException::genericException},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CFileException::OsErrorToException(c.err), c.cause) << c.err;
}

}  // namespace
