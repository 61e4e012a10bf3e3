// Recovery: finding the journals of programs that died, and rebuilding the
// text one of them describes.
#include "core/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/document.h"
#include "core/editorfile.h"

namespace journal {
namespace {

std::int64_t Ns(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

bool EndsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The whole file from its start; nothing when it cannot be read.
std::optional<std::string> ReadAllOf(int fd) {
    std::string bytes;
    std::size_t used = 0;
    for (;;) {
        // Grows whenever it is full, so pread is never asked for zero bytes, whose result of 0
        // would look like the end of the file.
        if (used == bytes.size()) bytes.resize(std::max<std::size_t>(65536, bytes.size() * 2));
        // Reads at explicit offsets and leaves the descriptor's own position alone. A short read
        // just goes round again; only 0 ends the loop.
        const ssize_t n = core::RetryOnInterrupt(
            [&] { return pread(fd, bytes.data() + used, bytes.size() - used, static_cast<off_t>(used)); });
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    return bytes;
}

}  // namespace

// The spans can be cut anywhere: Hasher gives the same digest for the same bytes, so this compares
// with a sum the writer made from other pieces.
TextSum SumOf(const doc::Document& text) {
    Hasher h;
    text.ForEachSpan(0, text.Size(), [&h](std::string_view span) { h.Add(span); });
    return {text.Size(), h.Digest()};
}

// Expects an empty document, as the base text goes in at offset 0. The edits are then replayed in
// order, each offset counting in the text the earlier ones left.
Outcome Rebuild(const Contents& contents, doc::Document& text) {
    const Base& base = contents.base;
    if (base.text) {
        if (!base.text->empty()) text.Insert(0, *base.text);
    } else {
        // With neither a copy nor a file name there is nothing to start from.
        if (base.file.empty()) return Outcome::FileChanged;
        try {
            editorfile::LoadFile(base.file, text);
        } catch (const core::Error&) {
            return Outcome::FileChanged;
        }
        // The content decides, not the stamp: a file touched but unchanged still serves, while
        // edits laid over other bytes would garble the text.
        const TextSum sum = SumOf(text);
        if (sum.size != base.size || sum.hash != base.hash) return Outcome::FileChanged;
    }
    std::size_t applied = 0;
    for (const Edit& e : contents.edits) {
        const std::uint64_t size = text.Size();
        // Tested in two steps so that no sum can overflow: with size 10 and offset 8, removing 3
        // exceeds the 2 bytes left. The edits before this one stay applied.
        if (e.offset > size || e.removed > size - e.offset) return Outcome::StoppedEarly;
        text.Replace(e.offset, e.removed, e.added);
        // The rebuilt text starts without a history: none piles up meanwhile.
        if (++applied % 4096 == 0) text.ClearHistory();
    }
    text.ClearHistory();
    return Outcome::Rebuilt;
}

// ---------------------------------------------------------------- folder

std::string DefaultFolder() {
    // A relative path is passed over, as it would depend on the working directory. When no home is
    // found either, the empty result makes FindOrphans find nothing and the writer's Create fail.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') return std::string(state) + "/project1";
    const char* home = std::getenv("HOME");
    std::string base = home && home[0] != '\0' ? home : "";
    if (base.empty())
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) base = pw->pw_dir;
    if (base.empty()) return {};
    return base + "/.local/state/project1";
}

// Each Orphan returned keeps its descriptor open and with it the lock, so no other program can
// take the same journal while it is held.
std::vector<Orphan> FindOrphans(const std::string& folder) {
    std::vector<Orphan> found;
    DIR* dir = folder.empty() ? nullptr : opendir(folder.c_str());
    if (!dir) return found;
    // The names are gathered first, because the loop below may remove files from the folder.
    std::vector<std::string> names;
    while (const dirent* e = readdir(dir))
        if (EndsWith(e->d_name, ".journal")) names.emplace_back(e->d_name);
    closedir(dir);
    for (const std::string& name : names) {
        Orphan o;
        o.path = folder + "/" + name;
        // Opened for writing because an adopted journal is cut and appended to. Links are refused,
        // and O_NONBLOCK keeps a FIFO from holding up the search; the test for a regular file then
        // drops it.
        o.fd = core::Fd(open(o.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        // A folder we may not write: the journal can still be read back.
        if (!o.fd && (errno == EROFS || errno == EACCES || errno == EPERM))
            o.fd = core::Fd(open(o.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!o.fd) continue;
        struct stat st {};
        if (fstat(o.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Held: its program is alive (or another one is looking at it now).
        if (flock(o.fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        o.lastChangeNs = Ns(st.st_mtim);
        const std::optional<std::string> bytes = ReadAllOf(o.fd.get());
        if (!bytes) {
            o.unreadable = true;
            o.contents.problem = std::strerror(errno);
        } else {
            o.contents = Read(*bytes);
            // A journal without a readable header is still listed, with its problem, rather than
            // dropped silently.
            o.unreadable = !o.contents.readable;
            if (o.contents.readable && o.contents.changes == 0) {
                // Begun, but its first change never reached it: nothing to offer.
                Remove(o);
                continue;
            }
        }
        found.push_back(std::move(o));
    }
    // The latest change comes first; equal times keep the order in which the folder gave them.
    std::stable_sort(found.begin(), found.end(),
                     [](const Orphan& a, const Orphan& b) { return a.lastChangeNs > b.lastChangeNs; });
    return found;
}

int Remove(Orphan& orphan) {
    // The name goes while the lock is still held, so nobody can lock the journal in between. errno
    // is taken before the descriptor is closed, which could overwrite it; the descriptor is closed
    // even when unlink fails.
    const int err = unlink(orphan.path.c_str()) == 0 ? 0 : errno;
    orphan.fd.Reset();
    return err;
}

}  // namespace journal
