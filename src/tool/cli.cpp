// recordtool's command line: its arguments, usage and help.
#include "tool/cli.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/quoting.h"
#include "tool/commands.h"
#include "tool/failedline.h"

namespace tool {
namespace {

// Turns the argument list into one command call and an exit status. RunCommandLine first separates
// options from operands, and --help or --version ends the run there. The first operand then picks
// the command, and its operand count is checked before Sort, Select or Check is called. Wrong
// usage goes through Usage, which returns 2, while failures that Sort and Select throw pass on to
// the caller.
constexpr const char* kUsage =
    "Usage: recordtool sort INPUT OUTPUT\n"
    "       recordtool select MASK INPUT [OUTPUT]\n"
    "       recordtool check INPUT...\n"
    "       recordtool --help | --version\n";

// Holds a % sign, so it has to be printed with fputs or as an argument, not as a printf format.
constexpr const char* kHelp =
    "Works on text files of fixed-column records, one record per line, by the\n"
    "rules of project1.\n"
    "\n"
    "  sort INPUT OUTPUT\n"
    "      Writes the lines of INPUT to OUTPUT in descending order of the sum of\n"
    "      the digits at bytes 31, 34 and 37; lines with equal sums keep their\n"
    "      order. Lines end at CR LF, CR or LF. Fails, writing nothing, when a\n"
    "      line lacks one of the digits, naming it as INPUT:LINE.\n"
    "  select MASK INPUT [OUTPUT]\n"
    "      Writes the lines of INPUT whose key word (from byte 17 up to the next\n"
    "      space) matches MASK, where ? stands for any one byte, to OUTPUT or to\n"
    "      standard output. The byte 0x1A ends the input.\n"
    "  check INPUT...\n"
    "      Prints every line of each INPUT that sort would reject, one a line, as\n"
    "      INPUT:LINE:BYTE: \"x\" is an invalid integer, LINE counted as sort counts\n"
    "      it, BYTE the position (31, 34 or 37) that lacks its digit. Exits with 0\n"
    "      when no line is rejected, 1 when one is, 2 when an INPUT cannot be read\n"
    "      or the list cannot be written.\n"
    "\n"
    "Lines are written with CR LF. \"-\" as INPUT reads standard input, as OUTPUT\n"
    "writes standard output. OUTPUT is replaced only when the command succeeds;\n"
    "it may be INPUT, but standard output may not be INPUT's file. \"--\" ends\n"
    "the options, for a MASK that starts with \"-\".\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Names in messages are quoted as GNU tools quote them where they hold\n"
    "anything but letters, digits and %+,-./@]_ (see recordtool(1)).\n"
    "\n"
    "Exit status: 0 done, 1 failed (the message says why), 2 wrong usage;\n"
    "for check, as above.\n"
    "See recordtool(1).\n";

int Usage(const std::string& problem) {
    std::fprintf(stderr, "%s%s", ErrorLine(problem).c_str(), kUsage);
    return 2;
}

}  // namespace

std::string ErrorLine(std::string_view message) {
    // Names in the window's texts ("Unable to open file "NAME"") are as they
    // are: what could steer a terminal is escaped here.
    return "recordtool: " + core::ShowableMessage(message) + "\n";
}

int RunCommandLine(const std::vector<std::string>& args) {
    std::vector<std::string> operands;
    // Options are recognized between and after operands too, until the first "--"; a second "--"
    // is then an operand like any other.
    bool options = true;
    for (const std::string& arg : args) {
        if (options && arg == "--") {
            options = false;
        } else if (options && (arg == "--help" || arg == "-h")) {
            // Acts as soon as it is reached, so "sort a --help" prints the help without a look at
            // the operand count, but an unknown option before it wins.
            std::fputs(kUsage, stdout);
            std::fputs("\n", stdout);
            std::fputs(kHelp, stdout);
            return 0;
        } else if (options && arg == "--version") {
            std::printf("recordtool %s\n", RECORDTOOL_VERSION);
            return 0;
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            // A lone "-" has size 1 and so does not get here: it stays an operand, for standard
            // input or output.
            return Usage("unknown option \"" + arg + "\"");
        } else {
            operands.push_back(arg);
        }
    }
    // Must come before operands[0] is read: no arguments, or just "--", leave the list empty.
    if (operands.empty()) return Usage("no command given");
    const std::string& command = operands[0];
    // Leaves out the command's own name: "sort a b" gives 3 operands and a count of 2.
    const std::size_t count = operands.size() - 1;
    if (command == "sort") {
        if (count != 2) return Usage("sort takes INPUT and OUTPUT");
        try {
            Sort(operands[1], operands[2]);
        } catch (const records::ConvertError& error) {
            // Only here is the input's name at hand to place the rejected line; other exceptions
            // pass through unchanged.
            throw core::Error(PlacedMessage(operands[1], error));
        }
    } else if (command == "select") {
        if (count != 2 && count != 3) return Usage("select takes MASK, INPUT and, if wanted, OUTPUT");
        // With a count of 2 there is no operands[3] to read; Select takes nullopt as "-".
        Select(operands[1], operands[2], count == 3 ? std::optional(operands[3]) : std::nullopt);
    } else if (command == "check") {
        if (count == 0) return Usage("check takes one INPUT or more");
        // The status is passed on as it is, since 1 here means a rejected line.
        return Check({operands.begin() + 1, operands.end()});
    } else {
        return Usage("unknown command \"" + command + "\"");
    }
    return 0;
}

}  // namespace tool
