// recordtool: the record commands of project1 for scripts and batch work.
// What is left here is the process: signals, the status, the last message.
#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "tool/cli.h"
#include "tool/interrupt.h"
#include "core/files.h"

int main(int argc, char** argv) {
    tool::InstallInterruptHandlers();
    try {
        const int status = tool::RunCommandLine(std::vector<std::string>(argv + 1, argv + argc));
        if (std::fflush(stdout) != 0) throw core::OsError(core::OsError::Stage::Write, errno, "-");
        // A signal that came in while the output was being put in place.
        tool::ThrowIfInterrupted();
        return status;
    } catch (const tool::Interrupted& interrupted) {
        tool::DieOf(interrupted.signal);  // after the unwinding removed our files
    } catch (const std::exception& e) {
        // The window's texts, without the dot and the advice its dialog adds.
        std::fputs(tool::ErrorLine(e.what()).c_str(), stderr);
        return 1;
    }
}
