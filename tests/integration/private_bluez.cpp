#include "private_bluez.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testbus {

namespace {

bool executable(const char* path) {
    return path[0] != '\0' && ::access(path, X_OK) == 0;
}

}  // namespace

::testing::AssertionResult LineProcess::start(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& extraEnv,
                                              bool quiet) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const std::string& extra : extraEnv) {
            replaced = replaced ||
                       entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1);
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> args, envp;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    for (const std::string& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        pid_ = -1;
        return ::testing::AssertionFailure() << "spawn " << argv[0] << ": " << std::strerror(rc);
    }
    out_ = fds[0];
    return ::testing::AssertionSuccess();
}

bool LineProcess::readMore(std::chrono::steady_clock::time_point deadline) {
    if (out_ < 0) {
        return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return false;
    }
    pollfd pfd{out_, POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n <= 0) {
        return n < 0 && errno == EINTR;
    }
    char buf[4096];
    ssize_t got = ::read(out_, buf, sizeof buf);
    if (got <= 0) {
        ::close(out_);
        out_ = -1;
        return false;
    }
    partial_.append(buf, static_cast<std::size_t>(got));
    std::size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
    }
    return true;
}

std::vector<std::string> LineProcess::linesStartingWith(std::string_view prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
        if (line.starts_with(prefix)) {
            found.push_back(line);
        }
    }
    return found;
}

std::vector<std::string> LineProcess::waitForLines(std::string_view prefix, std::size_t n,
                                                   std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> found = linesStartingWith(prefix);
    while (found.size() < n && readMore(deadline)) {
        found = linesStartingWith(prefix);
    }
    if (found.size() > n) {
        found.resize(n);
    }
    return found;
}

std::optional<std::string> LineProcess::waitForLine(std::string_view prefix,
                                                    std::chrono::milliseconds limit) {
    auto found = waitForLines(prefix, 1, limit);
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front();
}

void LineProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (out_ >= 0) {
        ::close(out_);
        out_ = -1;
    }
}

std::optional<std::string> PrivateBluez::missingComponent() {
    if (!executable(BRIDGE_DBUS_DAEMON)) {
        return std::string("dbus-daemon not found");
    }
    if (!executable(BRIDGE_PYTHON)) {
        return std::string("no python3 with the dbus and gi modules (python3-dbus, python3-gi)");
    }
    return std::nullopt;
}

PrivateBluez::~PrivateBluez() {
    standIn_.stop();
    daemon_.stop();
    if (!dir_.empty()) {
        ::unlink((dir_ + "/bus.conf").c_str());
        ::unlink((dir_ + "/bus").c_str());
        ::rmdir(dir_.c_str());
    }
}

::testing::AssertionResult PrivateBluez::startBus() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bridge-bus-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        return ::testing::AssertionFailure() << "mkdtemp: " << std::strerror(errno);
    }
    dir_ = pattern;
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <listen>unix:path="
        << dir_
        << "/bus</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"org.bluez\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    auto started = daemon_.start({BRIDGE_DBUS_DAEMON, "--nofork", "--nopidfile",
                                  "--config-file=" + dir_ + "/bus.conf", "--print-address"},
                                 {}, true);
    if (!started) {
        return started;
    }
    auto address = daemon_.waitForLine("unix:");
    if (!address) {
        return ::testing::AssertionFailure() << "dbus-daemon printed no address";
    }
    address_ = *address;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult PrivateBluez::start(const std::vector<std::string>& standInOptions) {
    auto bus = startBus();
    if (!bus) {
        return bus;
    }
    std::vector<std::string> argv = {BRIDGE_PYTHON, BLUEZ_STANDIN};
    argv.insert(argv.end(), standInOptions.begin(), standInOptions.end());
    auto started = standIn_.start(argv, {"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
    if (!started) {
        return started;
    }
    if (!standIn_.waitForLine("ready")) {
        return ::testing::AssertionFailure() << "the BlueZ stand-in did not come up";
    }
    return ::testing::AssertionSuccess();
}

ForkedChild::~ForkedChild() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    closeInput();
    if (out_) {
        std::fclose(out_);
    }
    if (err_) {
        std::fclose(err_);
    }
}

::testing::AssertionResult ForkedChild::start(const std::function<void(int)>& body,
                                              std::chrono::seconds limit) {
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    int fds[2];
    if (!out_ || !err_ || ::pipe2(fds, O_CLOEXEC) != 0) {
        return ::testing::AssertionFailure() << "no temporary file or pipe";
    }
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
        return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
    }
    if (pid_ == 0) {
        ::close(fds[1]);
        ::dup2(::fileno(out_), STDOUT_FILENO);
        ::dup2(::fileno(err_), STDERR_FILENO);
        ::alarm(static_cast<unsigned>(limit.count()));
        body(fds[0]);
        std::fflush(nullptr);
        ::_exit(0);
    }
    ::close(fds[0]);
    input_ = fds[1];
    return ::testing::AssertionSuccess();
}

bool ForkedChild::send(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(input_, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void ForkedChild::closeInput() {
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
}

ForkedChild::Outcome ForkedChild::wait() {
    Outcome outcome;
    closeInput();
    if (pid_ <= 0) {
        return outcome;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) {
        outcome.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    for (auto [file, text] : {std::pair{out_, &outcome.out}, std::pair{err_, &outcome.err}}) {
        std::rewind(file);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) {
            text->append(buf, n);
        }
    }
    return outcome;
}

std::vector<std::string> fieldsOf(const std::string& line, std::size_t skip) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    if (words.size() <= skip) {
        return {};
    }
    return {words.begin() + static_cast<std::ptrdiff_t>(skip), words.end()};
}

}  // namespace testbus
