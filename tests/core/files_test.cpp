#include "files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using core::AtomicFile;
using core::OsError;

class Files : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/files_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    void Put(const std::string& name, const std::string& bytes) const {
        std::ofstream(Path(name), std::ios::binary) << bytes;
    }
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        DIR* d = opendir(dir_.c_str());
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
    static OsError CreateError(const std::string& target) {
        try {
            AtomicFile f(target);
        } catch (const OsError& e) {
            return e;
        }
        return {OsError::Stage::Create, 0};
    }

    std::string dir_;
};

TEST_F(Files, CommitReplacesTheTargetAndKeepsItsMode) {
    Put("t", "old contents");
    chmod(Path("t").c_str(), 0640);
    {
        AtomicFile f(Path("t"));
        f.Write("new");
        f.Write(std::string(3 << 20, 'x'));  // larger than the buffer
        f.Commit();
    }
    EXPECT_EQ(core::ReadFile(Path("t")), "new" + std::string(3 << 20, 'x'));
    struct stat st {};
    stat(Path("t").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Entries(), std::vector<std::string>{"t"});
}

TEST_F(Files, UncommittedWriterLeavesTargetAndNoTemporaryFile) {
    Put("t", "old");
    {
        AtomicFile f(Path("t"));
        f.Write("half of the new");
    }
    EXPECT_EQ(core::ReadFile(Path("t")), "old");
    EXPECT_EQ(Entries(), std::vector<std::string>{"t"});
}

TEST_F(Files, FailedWriteLeavesTargetAndNoTemporaryFile) {
    Put("t", "old");
    try {
        AtomicFile f(Path("t"));
        f.Write("new");
        AtomicFile::FailNextWriteForTest(ENOSPC);
        f.Commit();
        FAIL() << "the injected write failure was not reported";
    } catch (const OsError& e) {
        EXPECT_EQ(e.stage, OsError::Stage::Write);
        EXPECT_EQ(e.err, ENOSPC);
    }
    EXPECT_EQ(core::ReadFile(Path("t")), "old");
    EXPECT_EQ(Entries(), std::vector<std::string>{"t"});
}

TEST_F(Files, SavingThroughALinkReplacesWhatItPointsAt) {
    Put("real", "old");
    ASSERT_EQ(symlink("real", Path("link").c_str()), 0);
    AtomicFile f(Path("link"));
    f.Write("new");
    f.Commit();
    EXPECT_EQ(core::ReadFile(Path("real")), "new");
    struct stat st {};
    lstat(Path("link").c_str(), &st);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(Files, CreateErrors) {
    EXPECT_EQ(CreateError(Path("missing/t")).err, ENOENT);
    EXPECT_EQ(CreateError(dir_).err, EISDIR);
    EXPECT_EQ(CreateError(Path(std::string(300, 'n'))).err, ENAMETOOLONG);
    Put("file", "");
    EXPECT_EQ(CreateError(Path("file/t")).err, ENOTDIR);
    EXPECT_EQ(Entries(), std::vector<std::string>{"file"});
}

TEST_F(Files, ReadErrorsAndExistence) {
    Put("t", std::string("a\0b", 3));
    EXPECT_EQ(core::ReadFile(Path("t")), std::string("a\0b", 3));
    EXPECT_TRUE(core::FileExists(Path("t")));
    EXPECT_FALSE(core::FileExists(dir_));
    EXPECT_FALSE(core::FileExists(""));
    EXPECT_FALSE(core::FileExists(Path("none")));
    for (const std::string& name : {Path("none"), dir_}) {
        try {
            core::ReadFile(name);
            ADD_FAILURE() << name << " was read";
        } catch (const OsError& e) {
            EXPECT_EQ(e.stage, OsError::Stage::Open);
            EXPECT_EQ(e.err, name == dir_ ? EISDIR : ENOENT);
        }
    }
}

}  // namespace
