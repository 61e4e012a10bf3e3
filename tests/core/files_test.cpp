#include "core/files.h"

#include <gtest/gtest.h>
#include <chrono>
#include <thread>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <fstream>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "core/editorfile.h"
#include "core/document.h"
#include "core/filenames.h"
#include "core/records.h"
#include <random>

// The calls that put a save on the disk, noted while a test listens: this
// program's own fsync, fdatasync and rename stand in front of the C
// library's, as a preloaded library's would, and hand each call on.
namespace {

std::vector<std::string>* g_diskCalls = nullptr;

std::string NameOfDescriptor(int fd) {
    char name[PATH_MAX];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof name);
    return n > 0 ? std::string(name, static_cast<std::size_t>(n)) : "?";
}

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void NoteDiskCall(const std::string& call) {
    if (g_diskCalls) g_diskCalls->push_back(call);
}

}  // namespace

extern "C" int fsync(int fd) {
    NoteDiskCall("fsync " + NameOfDescriptor(fd));
    return Next<int (*)(int)>("fsync")(fd);
}

extern "C" int fdatasync(int fd) {
    NoteDiskCall("fdatasync " + NameOfDescriptor(fd));
    return Next<int (*)(int)>("fdatasync")(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
    NoteDiskCall("rename " + std::string(from) + " " + to);
    return Next<int (*)(const char*, const char*)>("rename")(from, to);
}

namespace {

using core::OutputFile;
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
            OutputFile f(target);
        } catch (const OsError& e) {
            return e;
        }
        return {OsError::Stage::Create, 0, target};
    }

    std::string dir_;
};

TEST_F(Files, CommitReplacesTheTargetAndKeepsItsMode) {
    Put("t", "old contents");
    chmod(Path("t").c_str(), 0640);
    {
        OutputFile f(Path("t"));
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

// A large piece of a file's own bytes is copied from that file, to a file
// that replaces the target and to one written where it stands alike: what
// is written is the bytes given, around whatever the buffer holds, also when
// the file is shorter now than they are (cut short meanwhile), and a failing
// disk still fails the write.
TEST_F(Files, APieceOfAFileIsCopiedFromItAsItsBytes) {
    std::string source;
    for (int i = 0; source.size() < (3u << 20); ++i) source += "record " + std::to_string(i) + "\r\n";
    Put("source", source);
    const int from = open(Path("source").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(from, 0);
    const std::string_view bytes(source);
    struct Case {
        const char* what;
        std::uint64_t offset, length;
        std::uint64_t sourceSize;  // the file cut to this first
    };
    const Case cases[] = {
        {"the whole file", 0, source.size(), source.size()},
        {"a piece in the middle", 12345, 2u << 20, source.size()},
        {"a piece smaller than a copy is worth", 7, 1000, source.size()},
        {"the file cut short meanwhile", 0, source.size(), 1u << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ftruncate(from, 0), 0);
        ASSERT_EQ(pwrite(from, source.data(), c.sourceSize, 0), static_cast<ssize_t>(c.sourceSize));
        Put("t", "old");
        {
            OutputFile f(Path("t"));
            f.Write("head ");
            f.CopyFrom(from, c.offset, bytes.substr(c.offset, c.length));
            f.Write(" tail");
            f.Commit();
        }
        EXPECT_TRUE(core::ReadFile(Path("t")) == "head " + source.substr(c.offset, c.length) + " tail");
    }
    ASSERT_EQ(pwrite(from, source.data(), source.size(), 0), static_cast<ssize_t>(source.size()));
    Put("t", "old");
    try {
        OutputFile f(Path("t"));
        OutputFile::FailNextWriteForTest(ENOSPC);
        f.CopyFrom(from, 0, bytes);
        f.Commit();
        ADD_FAILURE() << "the injected write failure was not reported";
    } catch (const OsError& e) {
        EXPECT_EQ(e.err, ENOSPC);
    }
    EXPECT_EQ(core::ReadFile(Path("t")), "old");
    close(from);
}

TEST_F(Files, UncommittedWriterLeavesTargetAndNoTemporaryFile) {
    Put("t", "old");
    {
        OutputFile f(Path("t"));
        f.Write("half of the new");
    }
    EXPECT_EQ(core::ReadFile(Path("t")), "old");
    EXPECT_EQ(Entries(), std::vector<std::string>{"t"});
}

TEST_F(Files, FailedWriteLeavesTargetAndNoTemporaryFile) {
    Put("t", "old");
    try {
        OutputFile f(Path("t"));
        f.Write("new");
        OutputFile::FailNextWriteForTest(ENOSPC);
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
    OutputFile f(Path("link"));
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

// ------------------------------------------------------------ where a target leads

namespace {

std::string Read(const std::string& path) { return core::ReadFile(path); }

ino_t InodeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_ino;
}

void Save(const std::string& target, const std::string& bytes) {
    OutputFile f(target);
    f.Write(bytes);
    f.Commit();
}

}  // namespace

// A target that names one of our descriptors is written through it, where it
// stands, and the file behind it is never replaced: `>> log` keeps what log had.
TEST_F(Files, ANameOfAnOpenDescriptorIsWrittenThroughIt) {
    for (const std::string pattern : {"/dev/fd/%d", "/proc/self/fd/%d", "/proc/thread-self/fd/%d", "/dev/stdout"}) {
        SCOPED_TRACE(pattern);
        Put("log", "old\n");
        const ino_t inode = InodeOf(Path("log"));
        int fd = open(Path("log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int saved = -1;
        if (pattern == "/dev/stdout") {  // stdout itself redirected, as by the shell
            std::fflush(stdout);
            saved = dup(STDOUT_FILENO);
            dup2(fd, STDOUT_FILENO);
            close(fd);
            fd = STDOUT_FILENO;
        }
        char target[64];
        std::snprintf(target, sizeof target, pattern.c_str(), fd);
        Save(target, "new\r\n");
        Save(target, std::string(3 << 20, 'x'));
        if (saved >= 0) {
            dup2(saved, STDOUT_FILENO);
            close(saved);
        } else {
            close(fd);
        }
        EXPECT_EQ(Read(Path("log")), "old\nnew\r\n" + std::string(3 << 20, 'x'));
        EXPECT_EQ(InodeOf(Path("log")), inode);
        EXPECT_EQ(Entries(), std::vector<std::string>{"log"});
    }
}

TEST_F(Files, ANameOfAClosedOrReadOnlyDescriptorCannotBeWritten) {
    const int fd = open(Path(".").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(CreateError("/dev/fd/" + std::to_string(fd)).err, EBADF);
    close(fd);
    EXPECT_EQ(CreateError("/dev/fd/" + std::to_string(fd)).err, EBADF);
}

// A link is followed to what it names, one link at a time: a link to a file
// not there yet creates that file (as a shell's `>` does) and stays a link;
// a loop of links is an error, and nothing is made.
TEST_F(Files, LinksAreFollowedToTheFileTheyName) {
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("sub/missing", Path("dangling").c_str()), 0);
    ASSERT_EQ(symlink("dangling", Path("chain").c_str()), 0);
    Save(Path("chain"), "new");
    EXPECT_EQ(Read(Path("sub/missing")), "new");
    struct stat st {};
    ASSERT_EQ(lstat(Path("dangling").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(Path("chain").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    ASSERT_EQ(symlink("loop2", Path("loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", Path("loop2").c_str()), 0);
    EXPECT_EQ(CreateError(Path("loop1")).err, ELOOP);
    ASSERT_EQ(symlink("nowhere/file", Path("lost").c_str()), 0);
    EXPECT_EQ(CreateError(Path("lost")).err, ENOENT);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"chain", "dangling", "loop1", "loop2", "lost", "sub"}));
}

// The new file is the old one's in everything but its bytes: the ACL and the
// user's attributes come along, where the file system has them.
TEST_F(Files, ReplacingKeepsAttributesAndTheAcl) {
    Put("t", "old");
    chmod(Path("t").c_str(), 0640);
    if (setxattr(Path("t").c_str(), "user.origin", "scanner", 7, 0) != 0)
        GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
    // The access ACL as the kernel stores it: owner rw, user 4242 r, group r, mask r, others none.
    struct Entry { std::uint16_t tag, perm; std::uint32_t id; };
    const std::uint32_t version = 2;
    const Entry entries[] = {{0x01, 6, ~0u}, {0x02, 4, 4242}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}};
    std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
    acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
    const bool hasAcl = setxattr(Path("t").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;

    Save(Path("t"), "new");
    EXPECT_EQ(Read(Path("t")), "new");
    char value[256];
    const ssize_t n = getxattr(Path("t").c_str(), "user.origin", value, sizeof value);
    EXPECT_EQ(std::string(value, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "scanner");
    if (hasAcl) {
        const ssize_t m = getxattr(Path("t").c_str(), "system.posix_acl_access", value, sizeof value);
        EXPECT_EQ(std::string(value, static_cast<std::size_t>(std::max<ssize_t>(m, 0))), acl);
    }
    struct stat st {};
    stat(Path("t").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Another user of the file's group saves it: the file may not be given away,
// but it keeps its group, so that the group is not locked out.
TEST_F(Files, ASaveByAnotherMemberOfTheGroupKeepsTheGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play two users";
    constexpr uid_t kAlice = 42001, kBob = 42002;
    constexpr gid_t kTeam = 42100, kBobs = 42101;
    chmod(dir_.c_str(), 0777);
    Put("t", "old");
    ASSERT_EQ(chown(Path("t").c_str(), kAlice, kTeam), 0);
    chmod(Path("t").c_str(), 0660);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const gid_t groups[] = {kTeam};
        if (setgroups(1, groups) != 0 || setgid(kBobs) != 0 || setuid(kBob) != 0) _exit(2);
        try {
            Save(Path("t"), "bob's");
        } catch (const OsError&) {
            _exit(3);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    struct stat st {};
    stat(Path("t").c_str(), &st);
    EXPECT_EQ(Read(Path("t")), "bob's");
    EXPECT_EQ(st.st_uid, kBob);
    EXPECT_EQ(st.st_gid, kTeam);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// Only a regular file is read: a pipe without a writer would hold the open
// for good, a device may never end. A file that reports no size is read to
// its end all the same.
TEST_F(Files, OnlyRegularFilesAreReadAndToTheirEnd) {
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
    for (const std::string& name : {Path("fifo"), std::string("/dev/null"), std::string("/dev/zero")}) {
        try {
            core::ReadFile(name);
            ADD_FAILURE() << name << " was read";
        } catch (const OsError& e) {
            EXPECT_EQ(e.err, EINVAL) << name;
        }
    }
    struct stat st {};
    ASSERT_EQ(stat("/proc/self/status", &st), 0);
    ASSERT_EQ(st.st_size, 0);
    EXPECT_NE(core::ReadFile("/proc/self/status").find("Name:"), std::string::npos);
}

// A file replaced by a rename, or written where it stands, gets another
// stamp; one left alone keeps it.
TEST_F(Files, StampOfChangesWithTheFile) {
    Put("t", "abc");
    const core::FileStamp first = core::StampOf(Path("t"));
    EXPECT_EQ(core::StampOf(Path("t")), first);
    EXPECT_NE(first, core::FileStamp{});
    {
        core::OutputFile out(Path("t"));
        out.Write("abc");
        out.Commit();
    }
    const core::FileStamp replaced = core::StampOf(Path("t"));
    EXPECT_NE(replaced, first) << "same bytes, but a new file";
    {
        const int fd = open(Path("t").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "x", 1, 3), 1);  // times may be too coarse to tell: the size tells
        close(fd);
    }
    EXPECT_NE(core::StampOf(Path("t")), replaced) << "written in place";
    EXPECT_EQ(core::StampOf(Path("missing")), core::FileStamp{});
}

// A stamp taken just after a change may miss the next change in the same
// tick of the file system's clock; once the change is older, it will not.
TEST_F(Files, AStampIsSettledOnlyWellAfterTheLastChange) {
    Put("t", "abc");
    EXPECT_FALSE(core::StampSettled(core::StampOf(Path("t"))));
    EXPECT_FALSE(core::StampSettled(core::FileStamp{}));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const core::FileStamp settled = core::StampOf(Path("t"));
    EXPECT_TRUE(core::StampSettled(settled));
    Put("t", "xyz");
    EXPECT_FALSE(core::StampSettled(core::StampOf(Path("t"))));
}

// ReadFileBytes reads what ReadFile reads: an empty file, bytes that are not
// text, a file that reports a size of 0 (/proc) to its end; no device.
TEST_F(Files, ReadFileBytesReadsWhatReadFileReads) {
    Put("empty", "");
    Put("binary", std::string("a\0b\r\n\xFF", 6) + std::string(70000, 'x'));
    for (const std::string& name : {Path("empty"), Path("binary"), std::string("/proc/self/maps")}) {
        const core::FileBytes bytes = core::ReadFileBytes(name);
        const std::string again = core::ReadFile(name);
        if (name.rfind("/proc", 0) == 0) {
            EXPECT_NE(bytes.view().find("[stack]"), std::string_view::npos) << name;
        } else {
            EXPECT_EQ(bytes.view(), again) << name;
        }
    }
    EXPECT_THROW(core::ReadFileBytes("/dev/zero"), OsError);
}

// ---------------------------------------------------------------- a save that stays saved

namespace {

struct DurableCase {
    const char* name;
    std::function<void(const std::string& target)> save;
};
std::ostream& operator<<(std::ostream& out, const DurableCase& c) { return out << c.name; }

class DurableSave : public testing::TestWithParam<DurableCase> {};

// The rename that puts a new file in place is a change of its folder, which
// the file's own flush does not write: after a power cut the old file could
// come back although the save was reported done. So the file is flushed
// before the rename and its folder after it, by every writer that replaces
// a file.
TEST_P(DurableSave, TheFileIsFlushedBeforeTheRenameAndTheFolderAfterIt) {
    char pattern[] = "/tmp/durable_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    char* real = realpath(pattern, nullptr);
    const std::string folder = real;
    std::free(real);
    const std::string target = folder + "/t.txt";
    std::ofstream(target) << "old";
    std::vector<std::string> calls;
    g_diskCalls = &calls;
    GetParam().save(target);
    g_diskCalls = nullptr;
    std::system(("rm -rf '" + folder + "'").c_str());
    std::string seen;
    for (const std::string& call : calls) seen += "\n  " + call;
    const auto renamed = std::find_if(calls.begin(), calls.end(), [&](const std::string& call) {
        return call.rfind("rename ", 0) == 0 && call.size() > target.size() &&
               call.compare(call.size() - target.size() - 1, std::string::npos, " " + target) == 0;
    });
    ASSERT_NE(renamed, calls.end()) << "no rename onto the target:" << seen;
    const auto isFlush = [](const std::string& call, const std::string& of) {
        return call == "fsync " + of || call == "fdatasync " + of;
    };
    // The temporary file: named, or unnamed until it was linked.
    EXPECT_TRUE(std::any_of(calls.begin(), renamed, [&](const std::string& call) {
        return call.rfind("fdatasync " + folder + "/", 0) == 0 || call.rfind("fsync " + folder + "/", 0) == 0;
    })) << "the file was not flushed before the rename:" << seen;
    EXPECT_TRUE(std::any_of(renamed + 1, calls.end(), [&](const std::string& call) { return isFlush(call, folder); }))
        << "the folder was not flushed after the rename:" << seen;
}

doc::Document Loaded(std::string_view bytes) {
    doc::Document document;
    document.Load(bytes);
    return document;
}

INSTANTIATE_TEST_SUITE_P(
    Writers, DurableSave,
    testing::Values(
        DurableCase{"OutputFile",
                    [](const std::string& target) {
                        OutputFile out(target);
                        out.Write("new");
                        out.Commit();
                    }},
        DurableCase{"OutputFileWithANamedTemporary",
                    [](const std::string& target) {
                        OutputFile::UseNamedTemporaryForTest(true);
                        try {
                            OutputFile out(target);
                            out.Write("new");
                            out.Commit();
                        } catch (...) {
                            OutputFile::UseNamedTemporaryForTest(false);
                            throw;
                        }
                        OutputFile::UseNamedTemporaryForTest(false);
                    }},
        // The window's "Сохранить как" and "Сортировка при выводе".
        DurableCase{"SaveAs", [](const std::string& target) { editorfile::SaveFile(target, Loaded("a\nb\n")); }},
        DurableCase{"SortedOutput",
                    [](const std::string& target) {
                        records::WriteSortedDocument("                              1  2  3\r\n", target);
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// A name travels through the window as text that gives back its bytes,
// whatever they are: UTF-8 as its characters, any other byte as a lone
// surrogate, so that a name that is not UTF-8 never turns into the name of
// the file whose name is the UTF-8 of U+FFFD.
TEST(FileNames, KeepEveryByteAsText) {
    EXPECT_EQ(core::NameText("Волков 😀.txt"), u"Волков 😀.txt");
    EXPECT_EQ(core::NameText("bad\xFF\xFEname"), std::u16string(u"bad\xDCFF\xDCFEname"));
    EXPECT_EQ(core::NameText("cut\xE2\x82"), std::u16string(u"cut\xDCE2\xDC82"));
    EXPECT_NE(core::NameText("bad\xFF\xFE"), core::NameText("bad\xEF\xBF\xBD\xEF\xBF\xBD"));
    EXPECT_EQ(core::NameBytes(u"Волков 😀.txt"), "Волков 😀.txt");
    EXPECT_EQ(core::NameBytes(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");  // never made by NameText
    std::mt19937 rng(5);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes(rng() % 12, '\0');
        for (char& b : bytes) b = static_cast<char>(rng() % 3 ? 0x80 + rng() % 0x80 : rng() % 0x80);
        if (round % 2) bytes.insert(rng() % (bytes.size() + 1), "\xF0\x9F\x98\x80");
        ASSERT_EQ(core::NameBytes(core::NameText(bytes)), bytes) << round;
    }
}
