// File names are bytes, and not every name is UTF-8, while a window toolkit
// carries names as text. Such a name travels as this text: its well-formed
// UTF-8 as the characters it encodes, and each other byte b as the lone
// surrogate U+DC00 + b, which no well-formed text holds (a "surrogate
// escape"). NameBytes gives the bytes back exactly, so that the file the
// user named is the one opened, even when a file whose name is the UTF-8 of
// what a lossy decoding shows (U+FFFD for each such byte) stands beside it.
#pragma once

#include <string>
#include <string_view>

namespace core {

std::u16string NameText(std::string_view bytes);
// The inverse of NameText. Text that NameText cannot give (a lone surrogate
// other than U+DC80 to U+DCFF) gives U+FFFD's bytes there.
std::string NameBytes(std::u16string_view text);

}  // namespace core
