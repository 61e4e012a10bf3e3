// The text view's reading of the document's bytes, which its layouts share.
#pragma once

#include <QString>
#include <cstdint>
#include <string_view>
#include <vector>

// Decodes valid UTF-8 to UTF-16, noting the byte of each unit (when `bytes`
// is given); with marks, what Qt would break a line at or hide is shown as a
// visible sign instead, one unit for one unit.
void Decode(std::string_view utf8, QString& text, std::vector<std::uint32_t>* bytes, bool marks);

// Whether a byte of valid UTF-8 starts a character.
inline bool IsLeadByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }
