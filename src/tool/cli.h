// recordtool's command line, apart from main() so that tests can run it in
// their own process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tool {

// Runs the command the arguments (without the program's name) ask for: the
// exit status, 0 done or 2 wrong usage (with the usage on standard error).
// The command's failures are thrown, as Sort and Select throw them; a line
// sort cannot score is named by its place, as "INPUT:LINE: message".
int RunCommandLine(const std::vector<std::string>& args);

// The line that a failure puts on standard error: "recordtool: message".
std::string ErrorLine(std::string_view message);

}  // namespace tool
