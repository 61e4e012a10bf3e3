#include "core/quoting.h"

#include "core/utf8.h"

namespace core {
namespace {

// One character of a name: an ASCII byte, a valid UTF-8 sequence, or one
// byte that is neither.
struct Unit {
    std::string_view bytes;
    bool showable;
};

// Whether the code point at a valid sequence may go to a terminal as it is.
bool ShowableCodePoint(char32_t c) {
    if (c < 0xA0) return c >= 0x20 && c < 0x7F;  // C0, DEL and C1 are controls
    if (c == 0x2028 || c == 0x2029) return false;  // line and paragraph separators
    if (c >= 0x202A && c <= 0x202E) return false;  // embeddings and overrides
    if (c >= 0x2066 && c <= 0x2069) return false;  // isolates
    return true;
}

Unit UnitAt(std::string_view s, std::size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    if (*p < 0x80) return {s.substr(i, 1), ShowableCodePoint(*p)};
    const Utf8Step step = NextUtf8(p, reinterpret_cast<const unsigned char*>(s.data()) + s.size());
    if (!step.valid) return {s.substr(i, 1), false};
    return {s.substr(i, static_cast<std::size_t>(step.length)), ShowableCodePoint(CodePoint(p, step.length))};
}

// The letter of a C escape, or 0 for one written in octal.
char EscapeLetter(unsigned char c) {
    switch (c) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\v': return 'v';
    default: return 0;
    }
}

void PutEscape(unsigned char c, std::string& out) {
    out.push_back('\\');
    if (const char letter = EscapeLetter(c)) {
        out.push_back(letter);
        return;
    }
    out.push_back(static_cast<char>('0' + (c >> 6)));
    out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
    out.push_back(static_cast<char>('0' + (c & 7)));
}

// How an ASCII byte that can be shown bears on quoting: as GNU's quotearg
// sorts them in its shell styles.
enum class Kind { Plain, Special, Quote };

Kind KindOf(char c, std::size_t at, std::size_t size) {
    switch (c) {
    case '\'': return Kind::Quote;
    case '{': case '}': return size == 1 ? Kind::Special : Kind::Plain;
    case '#': case '~': return at == 0 ? Kind::Special : Kind::Plain;
    case ' ': case '!': case '"': case '$': case '&': case '(': case ')': case '*': case ';': case '<':
    case '=': case '>': case '?': case '[': case '\\': case '^': case '`': case '|':
    case ':':  // names before ":LINE:"
        return Kind::Special;
    default: return Kind::Plain;
    }
}

// Whether a character may stand between double quotes in the form GNU uses
// for a name whose only odd character is a single quote: any character that
// can be shown but those the shell gives a meaning to there or elsewhere.
bool DoubleQuotable(const Unit& u, std::size_t at, std::size_t size) {
    if (u.bytes.size() > 1) return true;
    const char c = u.bytes[0];
    if (c == '{' || c == '}') return size == 1;
    if (c == '#' || c == '~') return at == 0;
    return std::string_view("!\"$&()*;<=>?[\\^`|").find(c) == std::string_view::npos;
}

}  // namespace

std::string QuotedName(std::string_view name) {
    if (name.empty()) return "''";
    bool quote = false, escape = false, singleQuote = false, doubleQuotable = true;
    for (std::size_t i = 0; i < name.size();) {
        const Unit u = UnitAt(name, i);
        if (!u.showable) {
            escape = quote = true;
        } else if (u.bytes.size() == 1) {
            const Kind kind = KindOf(u.bytes[0], i, name.size());
            if (kind != Kind::Plain) quote = true;
            if (kind == Kind::Quote) singleQuote = true;
        }
        doubleQuotable = doubleQuotable && u.showable && DoubleQuotable(u, i, name.size());
        i += u.bytes.size();
    }
    if (!quote) return std::string(name);
    if (singleQuote && !escape && doubleQuotable) return "\"" + std::string(name) + "\"";
    std::string out = "'";
    bool inEscape = false;  // within $'...'
    for (std::size_t i = 0; i < name.size();) {
        const Unit u = UnitAt(name, i);
        i += u.bytes.size();
        if (!u.showable) {
            if (!inEscape) out.append("'$'");
            inEscape = true;
            for (const char c : u.bytes) PutEscape(static_cast<unsigned char>(c), out);
            continue;
        }
        if (u.bytes == "'") {
            // Closes what is open (the escape's $'...' or the quotes), a
            // quote of its own, and opens the quotes again.
            out.append("'\\''");
            inEscape = false;
            continue;
        }
        if (inEscape) out.append("''");
        inEscape = false;
        out.append(u.bytes);
    }
    out.push_back('\'');
    return out;
}

std::string EscapedBytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u >= 0x20 && u < 0x7F) {
            out.push_back(c);
        } else {
            PutEscape(u, out);
        }
    }
    return out;
}

std::string ShowableMessage(std::string_view message) {
    std::string out;
    std::size_t done = 0;  // bytes of message already in out
    for (std::size_t i = 0; i < message.size();) {
        const Unit u = UnitAt(message, i);
        if (!u.showable) {
            out.append(message.substr(done, i - done));
            for (const char c : u.bytes) PutEscape(static_cast<unsigned char>(c), out);
            done = i + u.bytes.size();
        }
        i += u.bytes.size();
    }
    if (done == 0) return std::string(message);
    out.append(message.substr(done));
    return out;
}

}  // namespace core
