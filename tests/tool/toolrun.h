// Runs the built recordtool as a child process, and the small file helpers
// the tool tests share.
#pragma once

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/files.h"
#include "testfiles.h"

namespace tooltest {

namespace fs = std::filesystem;


using testfiles::ReadBytes;
using testfiles::TempDir;
using testfiles::WriteBytes;


struct Invocation {
    Invocation(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {},
               std::optional<std::string> stdinBytes = std::nullopt)
        : args(std::move(args)), env(std::move(env)), stdinBytes(std::move(stdinBytes)) {}

    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // set on top of ours
    std::optional<std::string> stdinBytes;   // none: /dev/null
    bool stdinSocket = false;                // stdinBytes come through a socket, not a file
    std::optional<std::string> stdinFile;    // instead: this file, read from stdinOffset on
    off_t stdinOffset = 0;
    std::optional<std::string> stdoutFile;   // standard output appends to this file
    bool clearEnv = false;                   // the child gets env alone
    std::optional<rlim_t> addressSpace;      // RLIMIT_AS of the child
    std::optional<rlim_t> fileSize;          // RLIMIT_FSIZE of the child; SIGXFSZ ignored
};

struct Result {
    int status = -1;  // exit status, or -1 when killed
    int signal = 0;   // the signal that killed it
    std::string out;
    std::string err;
};

// Starts the tool with stdout and stderr going to files, waits for it when
// asked. stdin is a file, or a pipe the test writes to and closes.
class Process {
public:
    explicit Process(const Invocation& run, bool keepStdinOpen = false) {
        TempDir& io = io_;
        const std::string inPath = io.Path("stdin"), outPath = io.Path("stdout"), errPath = io.Path("stderr");
        int pipeFds[2] = {-1, -1};
        int socketFds[2] = {-1, -1};
        if (keepStdinOpen) {
            if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        } else if (run.stdinSocket) {
            // The bytes wait in the socket's buffer: a few KiB at most.
            const std::string bytes = run.stdinBytes.value_or("");
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socketFds) != 0 ||
                write(socketFds[0], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
                shutdown(socketFds[0], SHUT_WR) != 0)
                throw std::runtime_error("socket failed");
        } else {
            WriteBytes(inPath, run.stdinBytes.value_or(""));
        }
        stdoutElsewhere_ = run.stdoutFile.has_value();
        std::vector<std::string> argv{RECORDTOOL_PATH};
        argv.insert(argv.end(), run.args.begin(), run.args.end());
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            int in = keepStdinOpen ? pipeFds[0] : run.stdinSocket ? socketFds[1] : -1;
            if (!keepStdinOpen && !run.stdinSocket) {
                in = open(run.stdinFile.value_or(inPath).c_str(), O_RDONLY);
                if (in >= 0 && lseek(in, run.stdinOffset, SEEK_SET) != run.stdinOffset) _exit(125);
            }
            const int out = run.stdoutFile ? open(run.stdoutFile->c_str(), O_WRONLY | O_APPEND)
                                           : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0) _exit(125);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            if (run.clearEnv) clearenv();
            for (const auto& [name, value] : run.env) setenv(name.c_str(), value.c_str(), 1);
            if (run.addressSpace) {
                const rlimit limit{*run.addressSpace, *run.addressSpace};
                if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
            }
            if (run.fileSize) {
                const rlimit limit{*run.fileSize, *run.fileSize};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
                signal(SIGXFSZ, SIG_IGN);  // a write beyond it fails with EFBIG instead
            }
            std::vector<char*> cargv;
            for (std::string& arg : argv) cargv.push_back(arg.data());
            cargv.push_back(nullptr);
            execv(cargv[0], cargv.data());
            _exit(126);
        }
        if (keepStdinOpen) {
            close(pipeFds[0]);
            stdin_ = pipeFds[1];
        }
        for (const int fd : socketFds)
            if (fd >= 0) close(fd);
    }
    ~Process() {
        CloseStdin();
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void WriteStdin(const std::string& bytes) {
        if (write(stdin_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("cannot write to the child");
    }
    void CloseStdin() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }
    void Signal(int signal) { kill(pid_, signal); }
    pid_t Pid() const { return pid_; }

    Result Wait() {
        CloseStdin();
        int status = 0;
        core::RetryOnInterrupt([&] { return waitpid(pid_, &status, 0); });
        waited_ = true;
        Result result;
        if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
        if (!stdoutElsewhere_) result.out = ReadBytes(io_.Path("stdout"));
        result.err = ReadBytes(io_.Path("stderr"));
        return result;
    }

private:
    TempDir io_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    bool waited_ = false;
    bool stdoutElsewhere_ = false;  // in Invocation::stdoutFile
};

inline Result RunTool(const Invocation& run) { return Process(run).Wait(); }

}  // namespace tooltest
