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
#include "core/messages.h"

namespace journal {
namespace {

std::int64_t Ns(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

bool EndsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

// The spans can be cut anywhere: Hasher gives the same digest for the same bytes, so this compares
// with a sum the writer made from other pieces.
TextSum SumOf(const doc::Document& text) {
    Hasher h;
    text.ForEachSpan(0, text.Size(), [&h](std::string_view span) { h.Add(span); });
    return {text.Size(), h.Digest()};
}

namespace {

// The text a base gives: its copy, or else its file when that still gives
// the same text.
bool PlaceBase(const Base& base, doc::Document& text) {
    if (base.text) {
        if (!base.text->empty()) text.Insert(0, *base.text);
        return true;
    }
    if (base.file.empty()) return false;
    try {
        editorfile::LoadFile(base.file, text);
    } catch (const core::Error&) {
        return false;
    }
    const TextSum sum = SumOf(text);
    return sum.size == base.size && sum.hash == base.hash;
}

// False when the edit does not fit the text.
bool Apply(const Edit& e, doc::Document& text, std::size_t& applied) {
    const std::uint64_t size = text.Size();
    if (e.offset > size || e.removed > size - e.offset) return false;
    text.Replace(e.offset, e.removed, e.added);
    // The rebuilt text starts without a history: none piles up meanwhile.
    if (++applied % 4096 == 0) text.ClearHistory();
    return true;
}

}  // namespace

Outcome Rebuild(const Contents& contents, doc::Document& text) {
    if (!PlaceBase(contents.base, text)) return Outcome::FileChanged;
    std::size_t applied = 0;
    for (const Edit& e : contents.edits)
        if (!Apply(e, text, applied)) return Outcome::StoppedEarly;
    text.ClearHistory();
    return Outcome::Rebuilt;
}

Outcome Rebuild(int fd, const Contents& contents, doc::Document& text) {
    if (contents.texts) return Rebuild(contents, text);
    if (!contents.readable || contents.baseAt == 0) return Outcome::FileChanged;
    bool seen = false, placed = false, fits = true;
    std::size_t applied = 0;
    RecordSink sink;
    // The walk starts at the last base: one more would be a file changed meanwhile.
    sink.base = [&](const Base& b) {
        fits = fits && !seen;
        if (!std::exchange(seen, true)) placed = PlaceBase(b, text);
    };
    sink.edit = [&](const Edit& e) { fits = fits && placed && Apply(e, text, applied); };
    const std::uint64_t end = ReadFromBase(fd, contents, sink);
    if (!placed) return Outcome::FileChanged;
    text.ClearHistory();
    // Short of what the first reading found: the file changed meanwhile.
    return fits && end == contents.validLength ? Outcome::Rebuilt : Outcome::StoppedEarly;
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

Folder OpenFolder(const std::string& folder, bool create) {
    Folder f;
    if (folder.empty()) {
        f.err = ENOENT;
        return f;
    }
    if (create) {
        // The folders above it that are missing, private to the user too.
        for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
            const std::string part = folder.substr(0, slash);
            if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                f.err = errno;
                return f;
            }
            if (slash == std::string::npos) break;
        }
    }
    // Checked on what was opened, not on the name: nobody can swap the
    // folder between the look and the use.
    f.fd = core::Fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!f.fd) {
        f.err = errno;
        struct stat st {};
        if ((f.err == ELOOP || f.err == ENOTDIR) && lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            f.err = kLinkedFolder;
        return f;
    }
    struct stat st {};
    if (fstat(f.fd.get(), &st) != 0) {
        f.err = errno;
    } else if (st.st_uid != geteuid()) {
        f.err = kForeignFolder;
    } else if ((st.st_mode & 077) != 0) {
        // Ours, but open to others: made private (a read-only one cannot
        // be, nor written by anyone), or refused when it stays open.
        if (fchmod(f.fd.get(), 0700) != 0 || fstat(f.fd.get(), &st) != 0)
            f.err = errno;
        else if ((st.st_mode & 022) != 0)
            f.err = kSharedFolder;
    }
    if (f.err != 0) f.fd.Reset();
    return f;
}

std::string UnprotectedMessage(const std::string& folder, int err) {
    switch (err) {
    case kForeignFolder:
        return core::messages::FolderRefused(folder, "она принадлежит другому пользователю");
    case kSharedFolder:
        return core::messages::FolderRefused(folder, "в неё могут писать другие пользователи");
    case kLinkedFolder:
        return core::messages::FolderRefused(folder, "это символическая ссылка");
    default:
        return core::messages::ChangesUnprotected(folder, err);
    }
}

namespace {

// Why a journal in the folder is not offered although it is there: not
// the user's own, or open to others (who may have put it there or may read
// what follows). Empty: it may be offered.
std::string NotOffered(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return "это не обычный файл";
    if (st.st_uid != geteuid()) return "он принадлежит другому пользователю";
    if ((st.st_mode & 077) != 0) return "его могут читать или менять другие пользователи";
    return {};
}

}  // namespace

std::vector<Orphan> FindOrphans(const std::string& folder, int* refused) {
    std::vector<Orphan> found;
    if (refused) *refused = 0;
    Folder f = OpenFolder(folder, false);
    if (!f.fd) {
        if (refused && f.err < 0) *refused = f.err;
        return found;
    }
    std::vector<std::string> names;
    const int listing = dup(f.fd.get());
    DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
    if (!dir) {
        if (listing >= 0) close(listing);
        return found;
    }
    while (const dirent* e = readdir(dir))
        if (EndsWith(e->d_name, ".journal")) names.emplace_back(e->d_name);
    closedir(dir);
    for (const std::string& name : names) {
        Orphan o;
        o.path = folder + "/" + name;
        o.name = name;
        o.fd = core::Fd(openat(f.fd.get(), name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        // A folder we may not write: the journal can still be read back.
        if (!o.fd && (errno == EROFS || errno == EACCES || errno == EPERM))
            o.fd = core::Fd(openat(f.fd.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        if (!o.fd) continue;
        struct stat st {};
        if (fstat(o.fd.get(), &st) != 0) continue;
        if (const std::string why = NotOffered(st); !why.empty()) {
            // Reported, never read, never removed.
            o.fd.Reset();
            o.unreadable = true;
            o.contents.problem = why;
            o.lastChangeNs = Ns(st.st_mtim);
            found.push_back(std::move(o));
            continue;
        }
        // Held: its program is alive (or another one is looking at it now).
        if (flock(o.fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        o.folder = core::Fd(dup(f.fd.get()));
        o.lastChangeNs = Ns(st.st_mtim);
        int err = 0;
        o.contents = Scan(o.fd.get(), static_cast<std::uint64_t>(st.st_size), err);
        o.unreadable = !o.contents.readable;
        if (o.contents.readable && o.contents.changes == 0 && err == 0) {
            // Begun, but its first change never reached it: nothing to offer.
            Remove(o);
            continue;
        }
        found.push_back(std::move(o));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Orphan& a, const Orphan& b) { return a.lastChangeNs > b.lastChangeNs; });
    return found;
}

int Remove(Orphan& orphan) {
    int err = EBADF;
    if (orphan.folder && orphan.fd) err = unlinkat(orphan.folder.get(), orphan.name.c_str(), 0) == 0 ? 0 : errno;
    orphan.fd.Reset();
    orphan.folder.Reset();
    return err;
}

}  // namespace journal
