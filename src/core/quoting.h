// Names and bytes put on a terminal, so that none of their bytes is taken
// for a control sequence, a line break or a change of direction: recordtool
// prints every name and rejected byte through these.
#pragma once

#include <string>
#include <string_view>

namespace core {

// A file name quoted as GNU tools quote one in a diagnostic ("shell-escape"
// style, with ':' quoted too, so that "NAME:LINE:" stays one field): a name
// of only ordinary characters stays as it is; any other is put in single
// quotes, a character that cannot be shown there is written as a $'\NNN'
// escape (\n, \t and the other C letters where they exist), and a single
// quote is '\'' (a name whose only odd character is a quote goes in double
// quotes instead). The empty name is ''. Valid UTF-8 letters stay as they
// are; what cannot be shown is a C0 or C1 control, DEL, a byte that is not
// valid UTF-8, U+2028, U+2029 and the bidirectional embeddings, overrides and
// isolates (which would turn the rest of the line around).
std::string QuotedName(std::string_view name);

// The bytes as a C string literal's contents: printable ASCII as it is, '"'
// and '\' with a backslash, \n, \t and the other C letters, every other
// byte as \NNN in octal; one escape per byte, so that a lone byte of a
// character shows as that byte.
std::string EscapedBytes(std::string_view bytes);

// A message with every character QuotedName could not show replaced by its
// \NNN escapes; a message without such characters is returned as it is.
std::string ShowableMessage(std::string_view message);

}  // namespace core
