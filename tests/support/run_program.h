#pragma once

// Runs a program as a child process with a given environment and collects
// what it writes, for the black-box tests of the built bridge.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"

namespace testprogram {

struct Outcome {
    int exitCode = -1;  // -1 when a signal ended it or it was killed for taking too long
    int signal = 0;
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs path with args and exactly env in directory cwd (unless empty). Its
// standard input is a pipe kept open (never written) until it ends, so a
// grandchild that wrongly inherits it and reads would hang and be noticed.
// After limit the child is killed and timedOut is set. inChild runs in the
// child just before the program, with its descriptors 0 to 2 in place (to close
// or replace one); it may only make async-signal-safe calls.
inline Outcome run(const std::string& path, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& cwd = "",
                   std::chrono::seconds limit = std::chrono::seconds(60),
                   const std::function<void()>& inChild = {}) {
    Outcome outcome;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        outcome.err = "pipe failed";
        return outcome;
    }
    std::vector<std::string> argStore{path};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& a : argStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envStore = env;
    for (std::string& e : envStore) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            ::_exit(126);
        }
        if (inChild) {
            inChild();
        }
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);

    auto deadline = common::Clock::now() + limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open = 2;
    while (open > 0) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - common::Clock::now());
        if (left.count() <= 0) {
            outcome.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buf[4096];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& f : fds) {
        if (f.fd >= 0) {
            ::close(f.fd);
        }
    }
    // Both outputs closed: the bridge has ended (or was killed above).
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(in[1]);
    if (WIFEXITED(status)) {
        outcome.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    return outcome;
}

// A fresh directory under the test temporary directory.
inline std::string makeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/bridge-test-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    return made != nullptr ? std::string(made) : std::string();
}

}  // namespace testprogram
