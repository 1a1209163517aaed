/*
 * Runs a function in a forked child and collects its output, exit code or signal, and splits
 * captured logs into messages without timestamps. Output goes to temporary files and not pipes, so
 * the child can't block on a full pipe while the parent waits for it.
 */
#include "support/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <memory>

namespace testsupport {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { (void)std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string readAll(std::FILE* f) {
    std::string text;
    // Parent and child share the file position across the fork, so it stands at the end of what
    // the child wrote.
    std::rewind(f);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
    }
    return text;
}

bool hasTimestamp(const std::string& line) {
    static constexpr char shape[] = "dddd-dd-dd dd:dd:dd ";
    // The shape has 20 characters; sizeof also counts the terminator.
    if (line.size() < sizeof shape - 1) {
        return false;
    }
    for (std::size_t i = 0; i + 1 < sizeof shape; ++i) {
        // isdigit is undefined for negative values, which a plain char can have.
        const auto c = static_cast<unsigned char>(line[i]);
        if (shape[i] == 'd' ? !std::isdigit(c) : line[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

ChildOutcome runInChild(const std::function<void()>& body, std::chrono::seconds limit) {
    ChildOutcome outcome;
    File out(std::tmpfile());
    File err(std::tmpfile());
    if (!out || !err) {
        outcome.err = "runInChild: no temporary file";
        return outcome;
    }
    (void)std::fflush(nullptr);
    // Buffers are flushed just before, or the child would hold a copy of pending text and write it
    // a second time.
    pid_t pid = ::fork();
    if (pid < 0) {
        outcome.err = "runInChild: fork failed";
        return outcome;
    }
    // A body that runs past the limit is killed by SIGALRM and shows up in outcome.signal. One
    // that returns ends in _exit(0), which skips the exit handlers inherited from the parent.
    if (pid == 0) {
        ::dup2(::fileno(out.get()), STDOUT_FILENO);
        ::dup2(::fileno(err.get()), STDERR_FILENO);
        ::alarm(static_cast<unsigned>(limit.count()));
        body();
        (void)std::fflush(nullptr);
        ::_exit(0);
    }
    int status = 0;
    // Tries again when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) {
        outcome.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    outcome.out = readAll(out.get());
    outcome.err = readAll(err.get());
    return outcome;
}

std::vector<std::string> logMessages(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        std::string line =
            out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A last line without a newline still counts, and the end of the text ends the loop.
        start = end == std::string::npos ? out.size() : end + 1;
        lines.push_back(hasTimestamp(line) ? line.substr(20) : line);
    }
    return lines;
}

}  // namespace testsupport
