#include "private_bluez.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

// POSIX leaves it to the program to declare this; LineProcess::start copies it to build the
// child's environment.
extern char** environ;

namespace testbus {

namespace {

// For the daemon and the stand-in to start: only ends a hang, as on a busy
// machine the start of Python alone can take seconds.
constexpr auto startLimit = std::chrono::seconds(60);

bool executable(const char* path) {
    return path[0] != '\0' && ::access(path, X_OK) == 0;
}

const std::string systemConfDir = "/usr/share/dbus-1";
const std::string systemConf = systemConfDir + "/system.conf";

// Where BlueZ puts its bus policy: older packages in /etc, newer in /usr/share.
const char* const bluezPolicies[] = {"/usr/share/dbus-1/system.d/bluetooth.conf",
                                     "/etc/dbus-1/system.d/bluetooth.conf"};

bool readable(const std::string& path) {
    return ::access(path.c_str(), R_OK) == 0;
}

// The open policy: everyone may do everything.
std::string openConfig(const std::string& listen) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <listen>" +
           listen +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"org.bluez\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

// The system bus's configuration with everything that concerns the running
// of the daemon taken out (its user, socket, pid file, syslog, activation) and
// a socket of ours put in; its policy and the policy directories it includes
// stay, found where the system bus finds them.
std::optional<std::string> systemPolicyConfig(const std::string& listen) {
    std::ifstream in(systemConf);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    // The back reference \1 makes the closing tag match the opening one, so
    // `<user>messagebus</user>` goes as a whole. The second alternative takes the self-closing
    // elements.
    std::string config =
        std::regex_replace(text.str(),
                           std::regex("<(user|pidfile|listen|servicehelper)>[^<]*</\\1>|"
                                      "<(fork|syslog|standard_system_servicedirs)\\s*/>"),
                           "");
    // Relative includes are relative to the file they are in, but for those
    // relative to the SELinux root.
    const std::regex relative("<include(dir)?\\b[^>]*>(?=[^/<])");
    std::string absolute;
    std::size_t copied = 0;
    for (auto it = std::sregex_iterator(config.begin(), config.end(), relative);
         it != std::sregex_iterator(); ++it) {
        const std::size_t end = static_cast<std::size_t>(it->position() + it->length());
        // Copies everything from the end of the last match through this opening tag, so that the
        // prefix lands right before the path. The iterators point into config, so it must stay
        // unchanged until the loop is over.
        absolute.append(config, copied, end - copied);
        if (it->str().find("selinux_root_relative") == std::string::npos) {
            absolute += systemConfDir + "/";
        }
        copied = end;
    }
    config = absolute + config.substr(copied);
    const std::string open = "<busconfig>";
    const std::size_t at = config.find(open);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    config.insert(at + open.size(), "\n  <listen>" + listen + "</listen>");
    return config;
}

}  // namespace

// Closes the descriptor held so far before taking the new one, so fd must not be the one already
// held. From here on the reader owns fd.
void LineReader::reset(int fd) {
    close();
    fd_ = fd;
    partial_.clear();
    text_.clear();
    lines_.clear();
}

// Keeps the text and lines already read, so they can still be searched after the writers are gone.
// The -1 makes a second call harmless and tells callers that the output has ended.
void LineReader::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Does one poll and at most one read. True means "go on", even when a signal interrupted the call
// and nothing was read; false means the deadline passed, the output ended or a call failed.
// Callers tell a timeout from the end by fd_, which stays open after a timeout and is -1 after the
// end.
bool LineReader::readMore(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (fd_ < 0) {
        return false;
    }
    int timeout = -1;
    if (deadline) {
        // Rounds down to whole milliseconds, so with 0.6 ms left the wait counts as over and even
        // bytes already in the pipe stay unread.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        timeout = static_cast<int>(left.count());
    }
    pollfd pfd{fd_, POLLIN, 0};
    int n = ::poll(&pfd, 1, timeout);
    if (n <= 0) {
        return n < 0 && errno == EINTR;
    }
    char buf[4096];
    ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) {
        return true;
    }
    if (got <= 0) {
        close();
        return false;
    }
    text_.append(buf, static_cast<std::size_t>(got));
    partial_.append(buf, static_cast<std::size_t>(got));
    std::size_t nl;
    // A read may stop in the middle of a line, so the rest waits in partial_. Reading "ab\ncd" and
    // then "e\n" gives the lines "ab" and "cde". A last line without a newline never reaches
    // lines_, only text_.
    while ((nl = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
    }
    return true;
}

bool LineReader::readAvailable() {
    if (fd_ < 0) {
        return false;
    }
    for (;;) {
        pollfd pfd{fd_, POLLIN, 0};
        const int n = ::poll(&pfd, 1, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Nothing more is waiting just now, which is not the end: the result stays true while the
        // descriptor is open.
        if (n <= 0) {
            return fd_ >= 0;
        }
        // The poll above has found something to read or a hangup, so this call without a deadline
        // does not block. At the end of the output it closes the descriptor and returns false.
        if (!readMore(std::nullopt)) {
            return false;
        }
    }
}

void LineReader::readToEnd() {
    while (readMore(std::nullopt)) {
    }
}

bool LineReader::readToEndWithin(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (readMore(deadline)) {
    }
    // The loop also stops at the deadline; only a closed descriptor shows that the end was
    // reached.
    return fd_ < 0;
}

std::vector<std::string> LineReader::linesStartingWith(std::string_view prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
        if (line.starts_with(prefix)) {
            found.push_back(line);
        }
    }
    return found;
}

std::vector<std::string> LineReader::waitForMatches(
    const std::function<bool(const std::string&)>& match, std::size_t n,
    std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Searches from the first line since reset() each time, as lines are not used up by a wait:
    // waiting twice for the same prefix returns the same line again. Once n are found, match is
    // not called any more.
    auto matching = [&] {
        std::vector<std::string> found;
        for (const std::string& line : lines_) {
            if (found.size() < n && match(line)) {
                found.push_back(line);
            }
        }
        return found;
    };
    std::vector<std::string> found = matching();
    while (found.size() < n && readMore(deadline)) {
        found = matching();
    }
    return found;
}

std::vector<std::string> LineReader::waitForLines(std::string_view prefix, std::size_t n,
                                                  std::chrono::milliseconds limit) {
    return waitForMatches([&](const std::string& line) { return line.starts_with(prefix); }, n,
                          limit);
}

std::optional<std::string> LineReader::waitForLine(std::string_view prefix,
                                                   std::chrono::milliseconds limit) {
    auto found = waitForLines(prefix, 1, limit);
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front();
}

::testing::AssertionResult LineProcess::start(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& extraEnv, bool quiet,
                                              bool withInput) {
    int fds[2];
    int input[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0 || (withInput && ::pipe2(input, O_CLOEXEC) != 0)) {
        return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const std::string& extra : extraEnv) {
            // Compares the names including the "=", so an extra "PATH=/x" replaces "PATH=/bin" but
            // leaves "PATHEXT=..." alone.
            replaced = replaced ||
                       entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1);
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    // env has to be complete before envp is filled, since growing the vector can move the strings
    // that envp points into.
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
    // The pipes are close-on-exec, but the copy made by dup2 is not, so the child keeps only the
    // standard descriptors out of them.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (withInput) {
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    }
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    // The child has its own copies now. The parent must close its write end of the output pipe, or
    // the reader would never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (withInput) {
        ::close(input[0]);
    }
    if (rc != 0) {
        ::close(fds[0]);
        if (withInput) {
            ::close(input[1]);
        }
        pid_ = -1;
        return ::testing::AssertionFailure() << "spawn " << argv[0] << ": " << std::strerror(rc);
    }
    out_.reset(fds[0]);
    // Still -1 without withInput, which makes send() return false.
    in_ = input[1];
    return ::testing::AssertionSuccess();
}

// The caller becomes the owner of the descriptor and has to close it. What was read before,
// including an unfinished line, stays in out_ and does not come through the descriptor again.
int LineProcess::takeOutput() {
    const int fd = out_.fd();
    if (fd >= 0) {
        out_.forget();
    }
    return fd;
}

// Repeats after short writes until all of text is written. It adds no newline, so the caller
// includes one where the program reads by lines.
bool LineProcess::send(std::string_view text) {
    while (in_ >= 0 && !text.empty()) {
        ssize_t n = ::write(in_, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return in_ >= 0;
}

void LineProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Blocks until the child has really ended. Clearing pid_ afterwards keeps a second stop()
        // from signalling a process that has since been given the same number.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
    out_.close();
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

std::optional<std::string> PrivateBluez::missingSystemPolicy() {
    if (!readable(systemConf)) {
        return systemConf + " not found (package dbus-system-bus-common)";
    }
    if (std::none_of(std::begin(bluezPolicies), std::end(bluezPolicies),
                     [](const char* p) { return readable(p); })) {
        return std::string("BlueZ's bus policy bluetooth.conf not found (package bluez)");
    }
    if (::geteuid() != 0) {
        return std::string("not root: under the system policy only root may own org.bluez");
    }
    return std::nullopt;
}

PrivateBluez::~PrivateBluez() {
    standIn_->stop();
    daemon_.stop();
    if (!dir_.empty()) {
        ::unlink((dir_ + "/bus.conf").c_str());
        ::unlink((dir_ + "/bus").c_str());
        ::rmdir(dir_.c_str());
    }
}

::testing::AssertionResult PrivateBluez::startBus(BusPolicy policy) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bridge-bus-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        return ::testing::AssertionFailure() << "mkdtemp: " << std::strerror(errno);
    }
    // Set only once mkdtemp has created the directory and filled in the X's, so the destructor
    // cleans up nothing that was not made here.
    dir_ = pattern;
    if (policy == BusPolicy::System) {
        // Clients of other users reach its socket, as on the system bus.
        ::chmod(dir_.c_str(), 0755);
    }
    const std::string listen = "unix:path=" + dir_ + "/bus";
    std::optional<std::string> config =
        policy == BusPolicy::System ? systemPolicyConfig(listen) : openConfig(listen);
    if (!config) {
        return ::testing::AssertionFailure() << "cannot read " << systemConf;
    }
    // The temporary stream is closed at the end of this statement, so the file is fully written
    // before the daemon starts and reads it.
    std::ofstream(dir_ + "/bus.conf") << *config;
    // With --nofork the daemon remains the very process that was spawned, so stop() reaches it.
    // With --print-address it writes its address to the standard output, which is awaited below.
    auto started = daemon_.start({BRIDGE_DBUS_DAEMON, "--nofork", "--nopidfile",
                                  "--config-file=" + dir_ + "/bus.conf", "--print-address"},
                                 {}, true);
    if (!started) {
        return started;
    }
    auto address = daemon_.waitForLine("unix:", startLimit);
    if (!address) {
        return ::testing::AssertionFailure() << "dbus-daemon printed no address";
    }
    address_ = *address;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult PrivateBluez::start(const std::vector<std::string>& standInOptions,
                                               BusPolicy policy) {
    auto bus = startBus(policy);
    if (!bus) {
        return bus;
    }
    return startStandIn(standInOptions);
}

::testing::AssertionResult PrivateBluez::startStandIn(const std::vector<std::string>& options) {
    standIn_ = std::make_unique<LineProcess>();
    std::vector<std::string> argv = {BRIDGE_PYTHON, BLUEZ_STANDIN};
    argv.insert(argv.end(), options.begin(), options.end());
    auto started = standIn_->start(argv, {"DBUS_SYSTEM_BUS_ADDRESS=" + address_}, false, true);
    if (!started) {
        return started;
    }
    if (!standIn_->waitForLine("ready", startLimit)) {
        return ::testing::AssertionFailure() << "the BlueZ stand-in did not come up";
    }
    return ::testing::AssertionSuccess();
}

// A child already waited for has pid_ -1 and is not signalled. Otherwise it is killed first, so
// that wait() cannot hang on a body that never ends.
ForkedChild::~ForkedChild() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    closeInput();
    if (err_) {
        std::fclose(err_);
    }
}

::testing::AssertionResult ForkedChild::start(const std::function<void(int)>& body,
                                              std::chrono::seconds limit) {
    // Standard error goes to a file rather than a second pipe, so the child cannot block on it
    // while the parent reads only the output.
    err_ = std::tmpfile();
    int fds[2];
    int out[2];
    if (!err_ || ::pipe2(fds, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        return ::testing::AssertionFailure() << "no temporary file or pipe";
    }
    // Text still in stdio buffers would be copied by the fork and written a second time, by the
    // child into the captured output.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
        return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
    }
    // The child drops the parent's ends of the pipes; while it held the write end of its own
    // input, it would never see that input end.
    if (pid_ == 0) {
        ::close(fds[1]);
        ::close(out[0]);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(::fileno(err_), STDERR_FILENO);
        ::alarm(static_cast<unsigned>(limit.count()));
        body(fds[0]);
        // _exit does not flush stdio, hence the explicit flush. It also skips the exit handlers
        // and static destructors inherited from the test program.
        std::fflush(nullptr);
        ::_exit(0);
    }
    ::close(fds[0]);
    ::close(out[1]);
    input_ = fds[1];
    out_.reset(out[0]);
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
    return waitAtMost(std::chrono::milliseconds::max());
}

// Works once per child: a later call finds pid_ at -1 and returns an Outcome with exitCode -1 and
// empty texts. Closing the input first lets a body that reads to the end of its input finish.
ForkedChild::Outcome ForkedChild::waitAtMost(std::chrono::milliseconds limit, bool keepInput) {
    Outcome outcome;
    if (!keepInput) {
        closeInput();
    }
    if (pid_ <= 0) {
        return outcome;
    }
    // The maximum stands for "no limit" and must not reach readToEndWithin, where adding it to the
    // current time would overflow.
    if (limit != std::chrono::milliseconds::max()) {
        // The output ends when the child does.
        if (!out_.readToEndWithin(limit)) {
            ::kill(pid_, SIGKILL);
        }
    }
    // The pipe is drained before waitpid, as a child blocked on a full pipe would never exit.
    // After a kill this picks up what was still in it.
    out_.readToEnd();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    closeInput();
    if (WIFEXITED(status)) {
        outcome.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    outcome.out = out_.text();
    // The child's descriptor shares its file position with err_, so the position is at the end of
    // what the child wrote.
    std::rewind(err_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, err_)) > 0) {
        outcome.err.append(buf, n);
    }
    return outcome;
}

bool runUntil(sd_event* loop, LineProcess& standIn, const std::function<bool()>& done,
              std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    LineReader& out = standIn.output();
    sd_event_source* raw = nullptr;
    // If the output has already ended, the loop runs without this source, since done() may still
    // come true through the loop's other events.
    if (out.fd() >= 0 && sd_event_add_io(
                             loop, &raw, out.fd(), EPOLLIN,
                             [](sd_event_source* source, int, std::uint32_t, void* userdata) {
                                 if (!static_cast<LineReader*>(userdata)->readAvailable()) {
                                     sd_event_source_set_enabled(
                                         source, SD_EVENT_OFF);  // the stand-in is gone
                                 }
                                 return 0;
                             },
                             &out) < 0) {
        return false;
    }
    struct SourceUnref {
        void operator()(sd_event_source* s) const { sd_event_source_disable_unref(s); }
    };
    std::unique_ptr<sd_event_source, SourceUnref> source(raw);
    for (;;) {
        // Reading and checking come before the time check, so done() is asked at least once even
        // with a limit of zero, and once more after the last wait.
        out.readAvailable();
        if (done()) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        // sd_event_run dispatches at most one event per call, so done() is checked again after
        // each, with the remaining time worked out anew.
        if (left.count() <= 0 || sd_event_run(loop, static_cast<std::uint64_t>(left.count())) < 0) {
            return false;
        }
    }
}

std::optional<std::string> runUntilLine(sd_event* loop, LineProcess& standIn,
                                        std::string_view prefix, std::chrono::milliseconds limit) {
    std::optional<std::string> found;
    runUntil(
        loop, standIn,
        [&] {
            for (const std::string& line : standIn.lines()) {
                if (line.starts_with(prefix)) {
                    found = line;
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

std::vector<std::string> fieldsOf(const std::string& line, std::size_t skip) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    // Guards the iterator arithmetic below. With skip 2, "call Set a=s:x b=u:1" gives "a=s:x" and
    // "b=u:1", while "call Set" gives nothing. A value containing spaces is split into several
    // words.
    if (words.size() <= skip) {
        return {};
    }
    return {words.begin() + static_cast<std::ptrdiff_t>(skip), words.end()};
}

}  // namespace testbus
