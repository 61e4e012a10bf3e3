// Where sort met a line it cannot score, named as compilers and `grep -n`
// name a place: "INPUT:LINE: message".
#pragma once

#include <cstdint>
#include <string>

#include "core/records.h"

namespace tool {

// The number (from 1, as the line reader splits INPUT) of the line that sort
// failed on with `error`: a named regular file is read again up to its
// first line that cannot be scored; any other input was one stream, whose
// lines the sort counted (records::UnscorableLine). 0 when not known.
std::uint64_t FailedLine(const std::string& input, const records::ConvertError& error);

// "INPUT:LINE: message", "-" naming standard input; without the line when
// it is not known. INPUT is quoted as GNU tools quote a name in a message
// and the rejected byte escaped (core::QuotedName, EscapedBytes), so that
// neither can steer a terminal or forge a second line.
std::string PlacedMessage(const std::string& input, const records::ConvertError& error);

}  // namespace tool
