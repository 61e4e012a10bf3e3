// The core against real faults: each cause gives the message defined for it,
// through the editor's load and save and through the record reader and
// writer, and leaves the target and its folder as they were. And a writer
// killed at a random moment of a large write leaves the old file or the new
// one, never a mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <utility>

#include "core/editorfile.h"
#include "core/document.h"
#include "faultkit.h"
#include "core/files.h"
#include "core/linelist.h"
#include "core/records.h"
#include "core/signals.h"
#include "testfiles.h"

namespace fs = std::filesystem;

namespace {

using testfiles::TempDir;


void Put(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The bytes of a regular file, or nothing for anything else.
std::optional<std::string> Bytes(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return core::ReadFile(path);
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Records of some fifty bytes, CR LF after each: `size` bytes or a little more.
std::string Records(std::size_t size) {
    std::string bytes;
    char line[64];
    for (unsigned i = 0; bytes.size() < size; ++i) {
        std::snprintf(line, sizeof line, "Person%-10u Volkov        %u  %u  %u tail\r\n", i, i % 10, (i / 10) % 10,
                      (i / 100) % 10);
        bytes += line;
    }
    return bytes;
}

// ------------------------------------------------------------ one cause each

enum class Action { EditorLoad, EditorSave, RecordRead, RecordWrite, Select };


// Where a case runs, and the faults that must last while its action runs.
struct Scene {
    TempDir dir;
    std::unique_ptr<faultkit::SmallDisk> disk;
    std::unique_ptr<faultkit::Immutable> immutable;
    std::unique_ptr<faultkit::PipeReader> reader;
    bool noFreeDescriptors = false;
    std::string skip;  // why this machine cannot make the fault

    ~Scene() { core::SetStreamStallLimit(0); }

    // A 64 KiB tmpfs in the scene's folder, with `target` holding old bytes.
    std::string OnSmallDisk(bool readOnly) {
        disk = std::make_unique<faultkit::SmallDisk>(dir.Path("small"), 64);
        if (!disk->Mounted()) {
            skip = "no tmpfs could be mounted (" + disk->Why() + ")";
            return dir.Path("small/target.txt");
        }
        Put(dir.Path("small/target.txt"), "old bytes\r\n");
        if (readOnly && !disk->MakeReadOnly()) skip = disk->Why();
        return dir.Path("small/target.txt");
    }
};

struct CauseCase {
    const char* name;
    Action action;
    std::function<std::string(Scene&)> prepare;  // the file name to use
    std::string message;                          // "NAME" stands for the file name
};

std::ostream& operator<<(std::ostream& out, const CauseCase& c) { return out << c.name; }

std::string ExistingTarget(Scene& s) {
    Put(s.dir.Path("target.txt"), "old bytes\r\n");
    return s.dir.Path("target.txt");
}
std::string FullSmallDisk(Scene& s) { return s.OnSmallDisk(false); }
std::string ReadOnlyDisk(Scene& s) { return s.OnSmallDisk(true); }
std::string FullDevice(Scene& s) {
    if (access("/dev/full", W_OK) != 0) s.skip = "no /dev/full";
    return "/dev/full";
}
std::string ImmutableFile(Scene& s) {
    const std::string target = ExistingTarget(s);
    s.immutable = std::make_unique<faultkit::Immutable>(target);
    if (!s.immutable->Set()) s.skip = "the temporary folder's file system has no immutable flag (" + s.immutable->Why() + ")";
    return target;
}
std::string NoFreeDescriptors(Scene& s) {
    s.noFreeDescriptors = true;
    return ExistingTarget(s);
}
// Opening a FIFO for writing without blocking fails while nobody reads it.
std::string PipeWithoutReader(Scene& s) {
    const std::string fifo = s.dir.Path("fifo");
    if (mkfifo(fifo.c_str(), 0644) != 0) s.skip = std::string("mkfifo: ") + std::strerror(errno);
    return fifo;
}
// A FIFO with a reader that leaves after a few bytes: without care the
// writer dies of SIGPIPE.
std::string PipeWhoseReaderLeaves(Scene& s) {
    const std::string fifo = PipeWithoutReader(s);
    s.reader = std::make_unique<faultkit::PipeReader>(fifo, faultkit::PipeReader::Kind::Leaves);
    return fifo;
}
// A FIFO whose reader never reads: a write would wait for good, so the
// writer gives up after the stall limit (short here).
std::string PipeWhoseReaderStalls(Scene& s) {
    const std::string fifo = PipeWithoutReader(s);
    s.reader = std::make_unique<faultkit::PipeReader>(fifo, faultkit::PipeReader::Kind::Stalls);
    core::SetStreamStallLimit(300);
    return fifo;
}
// Opening a FIFO for reading waits for a writer: only a reader that accepts
// pipes may do so.
std::string PipeWithoutWriter(Scene& s) { return PipeWithoutReader(s); }
std::string EmptyDevice(Scene&) { return "/dev/null"; }
// Opens, but reading at offset 0 fails with EIO: nothing is mapped there.
std::string UnreadableFile(Scene&) { return "/proc/self/mem"; }
std::string InMissingFolder(Scene& s) { return s.dir.Path("no/such/folder.txt"); }
std::string AFolder(Scene& s) {
    fs::create_directory(s.dir.Path("folder"));
    return s.dir.Path("folder");
}
std::string OverlongName(Scene& s) { return s.dir.Path(std::string(300, 'n')); }

const std::string kUnableToOpen = "Unable to open file \"NAME\"";
const std::string kUnableToCreate = "Unable to create file \"NAME\"";

class CauseTest : public ::testing::TestWithParam<CauseCase> {};

TEST_P(CauseTest, GivesItsMessageAndLeavesTheFilesAlone) {
    const CauseCase& c = GetParam();
    Scene scene;
    const std::string name = c.prepare(scene);
    if (!scene.skip.empty()) GTEST_SKIP() << scene.skip;
    // Devices and /proc are no one's data: only the scene's files are compared.
    const bool inScene = name.rfind(scene.dir.Path(""), 0) == 0;
    const std::string folder = FolderOf(name);
    const auto before = inScene ? Bytes(name) : std::nullopt;
    auto namesBefore = faultkit::Names(folder);

    const std::string big = Records(200 << 10);  // more than the small disk holds
    // The window's Открыть and Сохранить как: the file into the editor's
    // document and the document out again.
    doc::Document document;
    if (c.action == Action::EditorSave) document.Load(big);
    std::string message = "(no error)";
    {
        std::optional<faultkit::NoFreeDescriptors> limit;
        if (scene.noFreeDescriptors) limit.emplace();
        try {
            switch (c.action) {
            case Action::EditorLoad: editorfile::LoadFile(name, document); break;
            case Action::EditorSave: editorfile::SaveFile(name, document); break;
            case Action::RecordRead: records::ReadRecordLines(name, core::Sources::Any, [](const auto&) {}); break;
            case Action::RecordWrite: {
                records::LineWriter writer(name);
                editorfile::ForEachLine(big, [&writer](std::string_view line) { writer.WriteLine(line); });
                writer.Close();
                break;
            }
            case Action::Select: records::SelectMatching(name, "V?lk?v", [](std::string_view) {}); break;
            }
        } catch (const core::Error& e) {
            message = e.what();
        }
    }
    std::string expected = c.message;
    if (const auto at = expected.find("NAME"); at != std::string::npos) expected.replace(at, 4, name);
    EXPECT_EQ(message, expected);

    if (inScene) {
        scene.immutable.reset();  // so the bytes can be compared and the folder removed
        EXPECT_EQ(Bytes(name), before);
        auto namesAfter = faultkit::Names(folder);
        std::sort(namesBefore.begin(), namesBefore.end());
        std::sort(namesAfter.begin(), namesAfter.end());
        EXPECT_EQ(namesAfter, namesBefore) << "a temporary file was left behind, or a file made";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CauseTest,
    ::testing::Values(
        CauseCase{"SaveOnAFullDisk", Action::EditorSave, FullSmallDisk, "Stream write error"},
        CauseCase{"WriteRecordsOnAFullDisk", Action::RecordWrite, FullSmallDisk, "Disk Full"},
        CauseCase{"SaveToAFullDevice", Action::EditorSave, FullDevice, "Stream write error"},
        CauseCase{"WriteRecordsToAFullDevice", Action::RecordWrite, FullDevice, "Disk Full"},
        CauseCase{"SaveOnAReadOnlyDisk", Action::EditorSave, ReadOnlyDisk, kUnableToCreate},
        CauseCase{"WriteRecordsOnAReadOnlyDisk", Action::RecordWrite, ReadOnlyDisk, "Access denied"},
        CauseCase{"SaveOverAnImmutableFile", Action::EditorSave, ImmutableFile, kUnableToCreate},
        CauseCase{"WriteRecordsOverAnImmutableFile", Action::RecordWrite, ImmutableFile, "Access denied"},
        CauseCase{"LoadWithoutAFreeDescriptor", Action::EditorLoad, NoFreeDescriptors, kUnableToOpen},
        CauseCase{"SaveWithoutAFreeDescriptor", Action::EditorSave, NoFreeDescriptors, kUnableToCreate},
        CauseCase{"ReadRecordsWithoutAFreeDescriptor", Action::RecordRead, NoFreeDescriptors, "Too many open files"},
        CauseCase{"WriteRecordsWithoutAFreeDescriptor", Action::RecordWrite, NoFreeDescriptors,
                  "Too many open files"},
        CauseCase{"SaveToAPipeWithoutReader", Action::EditorSave, PipeWithoutReader, kUnableToCreate},
        CauseCase{"WriteRecordsToAPipeWithoutReader", Action::RecordWrite, PipeWithoutReader,
                  "Unknown Run-Time error : 006"},
        CauseCase{"SaveToAPipeWhoseReaderLeaves", Action::EditorSave, PipeWhoseReaderLeaves, "Stream write error"},
        CauseCase{"WriteRecordsToAPipeWhoseReaderLeaves", Action::RecordWrite, PipeWhoseReaderLeaves,
                  "Broken pipe"},
        CauseCase{"SaveToAPipeWhoseReaderStalls", Action::EditorSave, PipeWhoseReaderStalls, "Stream write error"},
        CauseCase{"WriteRecordsToAPipeWhoseReaderStalls", Action::RecordWrite, PipeWhoseReaderStalls,
                  "Write timed out"},
        CauseCase{"LoadAPipeWithoutWriter", Action::EditorLoad, PipeWithoutWriter, kUnableToOpen},
        CauseCase{"SelectFromAPipeWithoutWriter", Action::Select, PipeWithoutWriter, "Access denied"},
        CauseCase{"LoadADevice", Action::EditorLoad, EmptyDevice, kUnableToOpen},
        CauseCase{"SelectFromADevice", Action::Select, EmptyDevice, "Access denied"},
        CauseCase{"LoadAnUnreadableFile", Action::EditorLoad, UnreadableFile, kUnableToOpen},
        CauseCase{"ReadRecordsOfAnUnreadableFile", Action::RecordRead, UnreadableFile,
                  "Unknown Run-Time error : 005"},
        CauseCase{"LoadFromAMissingFolder", Action::EditorLoad, InMissingFolder, kUnableToOpen},
        CauseCase{"SaveInAMissingFolder", Action::EditorSave, InMissingFolder, kUnableToCreate},
        CauseCase{"LoadAFolder", Action::EditorLoad, AFolder, kUnableToOpen},
        CauseCase{"SaveOverAFolder", Action::EditorSave, AFolder, kUnableToCreate},
        CauseCase{"LoadAnOverlongName", Action::EditorLoad, OverlongName, kUnableToOpen},
        CauseCase{"SaveUnderAnOverlongName", Action::EditorSave, OverlongName, kUnableToCreate}),
    [](const auto& info) { return std::string(info.param.name); });

// A read-only disk still reads: only writing is refused.
TEST(ReadOnlyDiskTest, StillLoadsAndReads) {
    Scene scene;
    const std::string name = scene.OnSmallDisk(true);
    if (!scene.skip.empty()) GTEST_SKIP() << scene.skip;
    doc::Document document;
    editorfile::LoadFile(name, document);
    EXPECT_EQ(doc::SaveBytes(document), "old bytes\r\n");
    std::vector<std::string> lines;
    records::ReadRecordLines(name, core::Sources::Any,
                             [&lines](const editorfile::LinePiece& piece) { lines.emplace_back(piece.bytes); });
    EXPECT_EQ(lines, std::vector<std::string>{"old bytes"});
}

// ------------------------------------------------------------ hostile bytes

// A file whose lines end in CR alone (as old Mac files do), or with a single
// LF at its very end: sorting it splits it into lines. Each line's search for
// the next LF once ran to the end of the file, so that 16 MiB took hours; the
// test does not finish then.
TEST(HostileBytesTest, SplittingCrLineEndsTakesOnePassOverTheFile) {
    for (const std::string tail : {"", "\n"}) {
        const std::string bytes = std::string(std::size_t{16} << 20, '\r') + tail;
        std::vector<std::string_view> lines;
        editorfile::ForEachLine(bytes, [&lines](std::string_view line) { lines.push_back(line); });
        ASSERT_EQ(lines.size(), std::size_t{16} << 20);
        EXPECT_TRUE(std::all_of(lines.begin(), lines.end(), [](std::string_view l) { return l.empty(); }));
    }
}

// ------------------------------------------------------------ killed writer

enum class Writer { EditorSave, RecordWriter };

struct KillCase {
    const char* name;
    Writer writer;
};
std::ostream& operator<<(std::ostream& out, const KillCase& c) { return out << c.name; }

class KilledWriterTest : public ::testing::TestWithParam<KillCase> {
protected:
    static constexpr std::size_t kNewSize = std::size_t{200} << 20;
    // What the editor's save writes, loaded before the child starts, so that
    // its lifetime is the write alone.
    doc::Document document_;

    // The whole write in a child process; killed after `delay`, or left to
    // finish when it is negative. Returns how long the child lived.
    std::chrono::duration<double> RunChild(const std::string& target, const std::string& bytes,
                                           std::chrono::duration<double> delay) const {
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0) {
            try {
                if (GetParam().writer == Writer::EditorSave) {
                    editorfile::SaveFile(target, document_);
                } else {
                    records::LineWriter writer(target);
                    editorfile::ForEachLine(bytes, [&writer](std::string_view line) { writer.WriteLine(line); });
                    writer.Close();
                }
            } catch (...) {
                _exit(2);
            }
            _exit(0);
        }
        int status = 0;
        if (delay.count() >= 0) {
            std::this_thread::sleep_for(delay);
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        } else {
            waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unkilled write failed";
        }
        return std::chrono::steady_clock::now() - start;
    }
};

TEST_P(KilledWriterTest, LeavesTheOldFileOrTheNewOneNeverAMix) {
    TempDir dir;
    const std::string target = dir.Path("records.txt");
    const std::string oldBytes = Records(1 << 20);
    const std::string newBytes = Records(kNewSize);
    if (GetParam().writer == Writer::EditorSave) document_.Load(newBytes);

    // Once to the end, to learn how long a whole write takes here.
    Put(target, oldBytes);
    const auto whole = RunChild(target, newBytes, std::chrono::seconds(-1));
    ASSERT_TRUE(Bytes(target) == newBytes);
    ASSERT_TRUE(faultkit::TemporaryFiles(dir.Path("")).empty());

    std::mt19937 rng(std::random_device{}());
    std::uniform_real_distribution<double> moment(0.0, 1.1);
    int sawOld = 0, sawNew = 0, leftTemporary = 0;
    constexpr int kKills = 4;
    for (int round = 0; round < kKills; ++round) {
        Put(target, oldBytes);
        const double at = moment(rng);
        RunChild(target, newBytes, whole * at);
        const auto now = Bytes(target);
        ASSERT_TRUE(now == oldBytes || now == newBytes)
            << "killed at " << at << " of the write: the target holds " << (now ? now->size() : 0)
            << " bytes of neither version";
        (now == oldBytes ? sawOld : sawNew)++;
        // A killed process cannot remove its temporary file: it stays, hidden,
        // beside the target. Nothing but such files may appear.
        for (const std::string& name : faultkit::Names(dir.Path(""))) {
            if (name == "records.txt") continue;
            EXPECT_TRUE(faultkit::IsTemporaryName(name)) << name;
            ++leftTemporary;
            fs::remove(dir.Path(name));
        }
    }
    std::cout << "[ INFO     ] a whole write took " << whole.count() << " s; " << kKills
              << " kills at random moments left the old file " << sawOld << " times, the new one " << sawNew
              << " times, and " << leftTemporary << " temporary files\n";
}

INSTANTIATE_TEST_SUITE_P(Faults, KilledWriterTest,
                         ::testing::Values(KillCase{"EditorSave", Writer::EditorSave},
                                           KillCase{"RecordWriter", Writer::RecordWriter}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ signals

// Where the file system has no unnamed temporary files the writer's file has
// a name until it is renamed: a signal that ends the program then must not
// leave it behind.
class SignalDuringSaveTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalDuringSaveTest, LeavesTheTargetAndNoTemporaryFile) {
    TempDir dir;
    const std::string target = dir.Path("target.txt");
    Put(target, "old bytes\r\n");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        core::RemoveTemporaryFilesOnSignal();
        core::OutputFile::UseNamedTemporaryForTest(true);
        core::OutputFile file(target);
        file.Write(Records(3 << 20));
        if (faultkit::TemporaryFiles(dir.path()).size() != 1) _exit(3);  // the case it is about
        raise(GetParam());
        _exit(4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), GetParam());
    EXPECT_EQ(Bytes(target), "old bytes\r\n");
    EXPECT_EQ(dir.Names(), std::set<std::string>{"target.txt"});
}

INSTANTIATE_TEST_SUITE_P(Faults, SignalDuringSaveTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) {
                             return std::string(info.param == SIGINT ? "Interrupt" : info.param == SIGTERM ? "Terminate" : "Hangup");
                         });

}  // namespace
