// Straightforward versions of the byte rules, written from their description
// and not from the core's code, for the tests and fuzz targets to compare the
// core against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ref {

inline unsigned Byte(char c) { return static_cast<unsigned char>(c); }

// The length of the well-formed UTF-8 sequence at bytes[i], or 0 when it is
// ill-formed; `bad` then gets the length of its maximal ill-formed part (at
// least 1). From the Unicode table of well-formed byte sequences.
inline std::size_t Utf8Sequence(std::string_view bytes, std::size_t i, std::size_t& bad) {
    struct Row {
        unsigned lead_lo, lead_hi;
        unsigned second_lo, second_hi;
        std::size_t length;
    };
    static constexpr Row kTable[] = {
        {0x00, 0x7F, 0, 0, 1},          {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
        {0xE1, 0xEC, 0x80, 0xBF, 3},    {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
        {0xF0, 0xF0, 0x90, 0xBF, 4},    {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    bad = 1;
    const unsigned lead = Byte(bytes[i]);
    for (const Row& row : kTable) {
        if (lead < row.lead_lo || lead > row.lead_hi) continue;
        std::size_t good = 1;
        while (good < row.length && i + good < bytes.size()) {
            const unsigned b = Byte(bytes[i + good]);
            const unsigned lo = good == 1 ? row.second_lo : 0x80;
            const unsigned hi = good == 1 ? row.second_hi : 0xBF;
            if (b < lo || b > hi) break;
            ++good;
        }
        if (good == row.length) return good;
        bad = good;
        return 0;
    }
    return 0;
}

inline bool IsValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0, bad = 0; i < bytes.size();) {
        const std::size_t n = Utf8Sequence(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// What saving gives back for a file that was opened: every line break as
// CR LF, every well-formed character as it was, every maximal ill-formed
// part as one '?'.
inline std::string EditorRoundTrip(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0, bad = 0; i < bytes.size();) {
        if (bytes[i] == '\r' || bytes[i] == '\n') {
            out += "\r\n";
            i += (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        const std::size_t n = Utf8Sequence(bytes, i, bad);
        if (n == 0) {
            out += '?';
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// The record reader's lines: up to the first 0x1A, split at CR LF, CR and LF;
// a line end as the last byte starts no further line.
inline std::vector<std::string> RecordLines(std::string_view data) {
    const std::string_view text = data.substr(0, data.find('\x1A'));
    std::vector<std::string> lines;
    std::string line;
    bool open = false;  // bytes were seen since the last line end
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            open = false;
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            line += c;
            open = true;
        }
    }
    if (open) lines.push_back(line);
    return lines;
}

// The score sum, or nothing with the message that the failure must carry.
inline std::optional<int> ScoreSum(std::string_view line, std::string& message) {
    int sum = 0;
    for (const std::size_t position : {31, 34, 37}) {
        if (line.size() < position) {
            message = "\"\" is an invalid integer";
            return std::nullopt;
        }
        const char c = line[position - 1];
        if (c < '0' || c > '9') {
            // A NUL is shown as the symbol for NUL, U+2400: the message is
            // read as a C string.
            message = std::string("\"") + (c == '\0' ? std::string("\xE2\x90\x80") : std::string(1, c)) +
                      "\" is an invalid integer";
            return std::nullopt;
        }
        sum += c - '0';
    }
    return sum;
}

// Each line the sort rejects (counted from 0) with its message, by ScoreSum.
struct Rejected {
    std::uint64_t line;
    std::string message;
    bool operator==(const Rejected&) const = default;
};

template <typename Lines>
std::vector<Rejected> RejectedLines(const Lines& lines) {
    std::vector<Rejected> rejected;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string message;
        if (!ScoreSum(lines[i], message)) rejected.push_back({i, message});
    }
    return rejected;
}

inline std::string KeyWord(std::string_view line) {
    std::string word;
    for (std::size_t i = 16; i < line.size(); ++i) {
        if (line[i] == ' ') return word;
        word += line[i];
    }
    return {};  // no space behind the word
}

inline bool MatchesMask(std::string_view word, std::string_view mask) {
    if (word.size() != mask.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (mask[i] != '?' && mask[i] != word[i]) return false;
    return true;
}

// The lines the selection by a mask gives: the record reader's lines whose
// key word matches the mask.
inline std::vector<std::string> SelectedLines(std::string_view data, std::string_view mask) {
    std::vector<std::string> selected;
    for (std::string& line : RecordLines(data))
        if (MatchesMask(KeyWord(line), mask)) selected.push_back(std::move(line));
    return selected;
}

}  // namespace ref
