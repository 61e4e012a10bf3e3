#include "core/messages.h"

#include "core/quoting.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iterator>

namespace core::messages {
namespace {

struct ErrnoMessage {
    int err;
    const char* message;
};

// ENOENT is absent on purpose: whether it means "File not found" or
// "Invalid filename" depends on what was missing (see RecordFile).
constexpr ErrnoMessage kErrnoMessages[] = {
    {ENOTDIR, "Invalid filename"},  // a part of the path is a file, not a folder
    // Chosen: the name itself is unusable, like a missing folder on the path.
    {ENAMETOOLONG, "Invalid filename"},
    // Chosen: a link loop makes the path unusable as well.
    {ELOOP, "Invalid filename"},
    {EMFILE, "Too many open files"},
    {ENFILE, "Too many open files"},
    {EACCES, "Access denied"},
    {EPERM, "Access denied"},
    {EROFS, "Access denied"},
    {ETXTBSY, "Access denied"},  // a running program's file
    // Chosen: a device or file held by someone else is a refusal too.
    {EBUSY, "Access denied"},
    // Chosen: a folder cannot be read or written as a record file; the user
    // was refused, nothing is missing.
    {EISDIR, "Access denied"},
    // Chosen: the same for a pipe or a device where only a file will do.
    {EINVAL, "Access denied"},
    // A pipe whose reader went away, and one whose reader stopped taking
    // anything (the window gives up on a write after a while).
    {EPIPE, "Broken pipe"},
    {ETIMEDOUT, "Write timed out"},
    {ENOSPC, "Disk Full"},
    {EDQUOT, "Disk Full"},
    {EFBIG, "Disk Full"},
};

}  // namespace

std::string RecordFile(int err, bool reading, bool folderMissing) {
    if (err == ENOENT) {
        // Writing creates the file, so a missing name can only be a missing folder.
        if (reading && !folderMissing) return "File not found";
        return "Invalid filename";
    }
    for (const auto& row : kErrnoMessages)
        if (row.err == err) return row.message;
    char text[64];
    std::snprintf(text, sizeof text, "Unknown Run-Time error : %03d", err);
    return text;
}

std::string InvalidIntegerEscaped(std::string_view text) {
    std::string message = "\"";
    message.append(core::EscapedBytes(text)).append("\" is an invalid integer");
    return message;
}

std::string InvalidInteger(std::string_view text) {
    std::string message = "\"";
    // A NUL would end the message wherever it is read as a C string: show
    // it as the symbol for NUL (U+2400) instead.
    for (const char c : text) message.append(c == '\0' ? std::string_view("\xE2\x90\x80") : std::string_view(&c, 1));
    message.append("\" is an invalid integer");
    return message;
}

std::string LoadFailed(const std::string& fileName) { return "Unable to open file \"" + fileName + "\""; }

std::string SaveFailed(bool whileWriting, const std::string& fileName) {
    if (whileWriting) return "Stream write error";
    // A rename that fails leaves the file as uncreated as a failed open.
    return "Unable to create file \"" + fileName + "\"";
}

namespace {

std::string Shown(const std::string& fileName) { return fileName.empty() ? "без имени" : fileName; }

}  // namespace

std::string RecoverQuestion(const std::string& fileName, std::int64_t lastChangeNs) {
    const std::time_t seconds = static_cast<std::time_t>(lastChangeNs / 1000000000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char when[64];
    std::strftime(when, sizeof when, "%d.%m.%Y %H:%M:%S", &local);
    return "Восстановить несохранённые изменения?\n\nФайл: " + Shown(fileName) + "\nПоследнее изменение: " + when;
}

std::string RecoveryRefused(const std::string& fileName, const std::string& journalPath) {
    return "Несохранённые изменения файла " + Shown(fileName) +
           " восстановить нельзя: файл изменён или удалён, а журнал не хранит его прежнего текста. "
           "Журнал оставлен: " + journalPath;
}

std::string JournalUnreadable(const std::string& journalPath, const std::string& why) {
    return "Журнал несохранённых изменений " + journalPath + " не читается (" + why + "); он оставлен как есть.";
}

std::string ChangesUnprotected(const std::string& folder, int err) {
    return "Несохранённые изменения не защищены от сбоя: в папку " + (folder.empty() ? std::string("~/.local/state") : folder) +
           " нельзя записать журнал (" + RecordFile(err, false) + ").";
}

std::string FolderRefused(const std::string& folder, const std::string& why) {
    return "Несохранённые изменения не защищены от сбоя: папка " + folder + " не используется для журнала, потому что " +
           why + ".";
}

std::string SourceChanged() {
    return "Открытый файл изменён другой программой, и часть текста в редакторе уже не та, что была загружена. "
           "Текст не сохранён, файл назначения не тронут; изменения остаются в редакторе.";
}

std::string NotEnoughMemory(std::string_view action) { return "Not enough memory to " + std::string(action); }

std::string Amount(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    if (value < 10)
        std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    else
        std::snprintf(text, sizeof text, "%.0f %s", value, kUnits[unit]);
    return text;
}

}  // namespace core::messages
