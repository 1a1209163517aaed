#include "log/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "program/fatal.h"

namespace {

// The time zone must be fixed before the first timestamp is made.
const bool zoneFixed = [] {
    // One hour east of UTC, no daylight saving.
    ::setenv("TZ", "CET-1", 1);  // NOLINT(concurrency-mt-unsafe)
    return true;
}();

// Sends fd 1 to a temporary file until finish().
class StdoutToFile {
  public:
    StdoutToFile() {
        char path[] = "/tmp/bridge-log-XXXXXX";
        file_ = ::mkstemp(path);
        ::unlink(path);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(file_, STDOUT_FILENO);
    }
    ~StdoutToFile() { restore(); }
    StdoutToFile(const StdoutToFile&) = delete;
    StdoutToFile& operator=(const StdoutToFile&) = delete;

    // What the file holds now, without restoring fd 1.
    std::string contents() const {
        std::string text;
        char buf[4096];
        ssize_t n = 0;
        off_t at = 0;
        while ((n = ::pread(file_, buf, sizeof buf, at)) > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return text;
    }
    std::string finish() {
        restore();
        return contents();
    }

  private:
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    int file_ = -1;
    int saved_ = -1;
};

const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");

TEST(FormatLogTimestamp, RendersLocalTimeWithNineteenCharacters) {
    ASSERT_TRUE(zoneFixed);
    std::tm utc{};
    utc.tm_year = 2026 - 1900;
    utc.tm_mon = 2;
    utc.tm_mday = 7;
    utc.tm_hour = 8;  // 09:05:03 in the zone above
    utc.tm_min = 5;
    utc.tm_sec = 3;
    char out[logging::logTimestampSize + 1];
    logging::formatLogTimestamp(::timegm(&utc), out);
    EXPECT_STREQ(out, "2026-03-07 09:05:03");

    utc = std::tm{};
    utc.tm_year = 2025 - 1900;
    utc.tm_mon = 11;
    utc.tm_mday = 31;
    utc.tm_hour = 23;  // past midnight locally: the next day and year
    utc.tm_min = 59;
    utc.tm_sec = 59;
    logging::formatLogTimestamp(::timegm(&utc), out);
    EXPECT_STREQ(out, "2026-01-01 00:59:59");
}

// A 32-bit time_t (armhf on bookworm) ends at 2038-01-19 03:14:07 UTC; after
// it time() gives -1, which the log shows as the second before 1970.
TEST(FormatLogTimestamp, KeepsItsShapeAtTheEndsOfA32BitClock) {
    ASSERT_TRUE(zoneFixed);
    char out[logging::logTimestampSize + 1];
    logging::formatLogTimestamp(std::time_t{2147483647}, out);
    EXPECT_STREQ(out, "2038-01-19 04:14:07");
    logging::formatLogTimestamp(std::time_t{-1}, out);
    EXPECT_STREQ(out, "1970-01-01 00:59:59");
    if constexpr (sizeof(std::time_t) > 4) {
        logging::formatLogTimestamp(static_cast<std::time_t>(std::int64_t{1} << 31), out);
        EXPECT_STREQ(out, "2038-01-19 04:14:08");
    }
}

TEST(Log, WritesTheTimestampOneBlankAndTheMessage) {
    StdoutToFile capture;
    logging::logMsg("100% done, %s %d %n");
    logging::logMsg(std::string_view("ends at a NUL\0, as %s would", 28));
    logging::logMsgf("ant: device: any");
    logging::logMsgf("usb: vendor: 0x%04x/%d", 4047u, 4047);
    logging::logPrintf("bt: hciconfig down failed: %s\n", "exit status 1");
    std::string out = capture.finish();

    std::istringstream lines(out);
    std::vector<std::string> messages;
    std::string line;
    while (std::getline(lines, line)) {
        ASSERT_GE(line.size(), 20u) << line;
        EXPECT_TRUE(std::regex_match(line.substr(0, 20), stamp)) << line;
        messages.push_back(line.substr(20));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"100% done, %s %d %n", "ends at a NUL",
                                                  "ant: device: any", "usb: vendor: 0x0fcf/4047",
                                                  "bt: hciconfig down failed: exit status 1"}));
}

TEST(Log, WritesALongLineWhole) {
    std::string text(5000, 'x');
    text += "end";
    StdoutToFile capture;
    logging::logMsg(text);
    std::string out = capture.finish();
    ASSERT_EQ(out.size(), 20 + text.size() + 1);
    EXPECT_EQ(out.substr(20), text + "\n");
}

TEST(Log, LineIsInTheFileOnceTheCallReturns) {
    StdoutToFile capture;
    logging::logMsg("first");
    EXPECT_NE(capture.contents().find("first\n"), std::string::npos);
}

TEST(Log, LinesOfTwoThreadsLoggingAtOnceNeverMix) {
    constexpr int perThread = 2000;
    StdoutToFile capture;
    std::latch start(2);
    auto writer = [&](char mark) {
        std::string body(150, mark);
        start.arrive_and_wait();
        for (int i = 0; i < perThread; ++i) {
            logging::logMsgf("%s %d", body.c_str(), i);
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    std::string out = capture.finish();

    std::istringstream lines(out);
    std::string line;
    int counts[2] = {0, 0};
    const std::regex whole(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (a{150}|b{150}) (\d+))");
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        int which = m[1].str()[0] == 'a' ? 0 : 1;
        EXPECT_EQ(std::stoi(m[2].str()), counts[which]) << "each thread's lines in order";
        ++counts[which];
    }
    EXPECT_EQ(counts[0], perThread);
    EXPECT_EQ(counts[1], perThread);
}

TEST(Log, AFailingWriteDoesNotStopTheNextCall) {
    int saved = ::dup(STDOUT_FILENO);
    ::close(STDOUT_FILENO);
    logging::logMsg("lost");  // fd 1 closed: the write fails and is ignored
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::close(pipeFds[1]);
    ::close(pipeFds[0]);
    logging::logMsg("into a pipe nobody reads");  // EPIPE; SIGPIPE ignored below
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    StdoutToFile capture;
    logging::logMsg("kept");
    EXPECT_EQ(capture.finish().substr(20), "kept\n");
}

// What a forked child's standard output is; this process holds the other end.
// A pipe of another user's, as with sudo -u, cannot be opened again (for a
// descriptor that does not wait) by the child, which runs as nobody.
enum class Output { pipe, socket, terminal, file, pipeOfAnotherUser };

const char* nameOf(Output kind) {
    switch (kind) {
        case Output::pipe:
            return "pipe";
        case Output::socket:
            return "socket";
        case Output::terminal:
            return "terminal";
        case Output::file:
            return "file";
        case Output::pipeOfAnotherUser:
            return "pipeOfAnotherUser";
    }
    return "?";
}

// The child's end (fd 1) and this process's end of an output of kind. For a
// file both are descriptors of one open file.
struct OutputEnds {
    int child = -1;
    int parent = -1;
    std::string missing;  // why the kind cannot be had here
};

OutputEnds makeOutput(Output kind) {
    OutputEnds ends;
    int fds[2];
    switch (kind) {
        case Output::pipeOfAnotherUser:
            if (::geteuid() != 0) {
                ends.missing = "only root can run the child as another user";
                return ends;
            }
            [[fallthrough]];
        case Output::pipe:
            if (::pipe2(fds, O_CLOEXEC) == 0) {
                ends.parent = fds[0];
                ends.child = fds[1];
            }
            break;
        case Output::socket:  // as journald's stream
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
                ends.parent = fds[0];
                ends.child = fds[1];
            }
            break;
        case Output::terminal: {
            ends.parent = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            char name[128];
            if (ends.parent < 0 || ::grantpt(ends.parent) != 0 || ::unlockpt(ends.parent) != 0 ||
                ::ptsname_r(ends.parent, name, sizeof name) != 0) {
                ends.missing = std::string("no pseudo-terminal: ") + std::strerror(errno);
                break;
            }
            ends.child = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
            termios raw{};
            if (ends.child >= 0 && ::tcgetattr(ends.child, &raw) == 0) {
                ::cfmakeraw(&raw);  // the bytes as written, no line-end translation
                (void)::tcsetattr(ends.child, TCSANOW, &raw);
            }
            break;
        }
        case Output::file: {
            ends.parent = ::memfd_create("kolvarin-log", MFD_CLOEXEC);  // a regular file
            if (ends.parent >= 0) {
                ends.child = ::dup(ends.parent);
            }
            break;
        }
    }
    if (ends.missing.empty() && (ends.parent < 0 || ends.child < 0)) {
        ends.missing = std::string(nameOf(kind)) + ": " + std::strerror(errno);
    }
    return ends;
}

// When this process begins to read the child's output.
enum class Reading {
    onceAsked,  // as soon as the child calls startReading()
    // once the child's main thread, after asking, sleeps: the end's flush of
    // the log has looked at what it holds and only waits (nothing before that
    // blocks while the output is not read)
    onceTheEndWaits,
};

// A forked child whose standard output is an output of kind that nobody
// reads until the child calls startReading(); from then on this process reads
// it to the end (a file: once the child has ended). The child runs body with
// the log's writer thread started and ends through the normal end
// (exitProcess(0)) unless body ends it first.
struct UnreadOutput {
    std::string missing;          // the kind of output cannot be had here
    bool reachedReading = false;  // false: body never called startReading in time
    int exitCode = -1;
    std::string out;
};

constexpr uid_t nobody = 65534;

using Clock = common::Clock;

// True once the main thread of process pid sleeps, false if it has not by
// deadline.
bool waitUntilMainThreadSleeps(pid_t pid, Clock::time_point deadline) {
    const std::string path =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat";
    while (Clock::now() < deadline) {
        std::ifstream stat(path);
        std::string text;
        std::getline(stat, text);
        // "pid (name) state ...", where the name may hold blanks and parentheses.
        std::size_t nameEnd = text.rfind(')');
        if (nameEnd != std::string::npos && nameEnd + 2 < text.size() && text[nameEnd + 2] == 'S') {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

UnreadOutput runWithUnreadOutput(Output kind,
                                 const std::function<void(const std::function<void()>&)>& body,
                                 Reading reading = Reading::onceAsked) {
    UnreadOutput result;
    OutputEnds out = makeOutput(kind);
    int go[2];
    if (!out.missing.empty() || ::pipe2(go, O_CLOEXEC) != 0) {
        result.missing = out.missing.empty() ? "no pipe" : out.missing;
        ::close(out.parent);
        ::close(out.child);
        return result;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out.child, STDOUT_FILENO);
        ::close(out.parent);
        ::close(go[0]);
        if (kind == Output::pipeOfAnotherUser && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
            ::_exit(99);
        }
        ::alarm(30);
        logging::startLogWriter();
        body([&] {
            char g = 'g';
            ssize_t ignored = ::write(go[1], &g, 1);
            (void)ignored;
        });
        program::exitProcess(0);
    }
    ::close(out.child);
    ::close(go[1]);
    pollfd ready{go[0], POLLIN, 0};
    result.reachedReading =
        ::poll(&ready, 1, 10000) == 1 &&
        (reading == Reading::onceAsked ||
         waitUntilMainThreadSleeps(pid, Clock::now() + std::chrono::seconds(10)));
    if (!result.reachedReading) {
        ::kill(pid, SIGKILL);
    } else if (kind != Output::file) {
        char buf[4096];
        auto deadline = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            pollfd data{out.parent, POLLIN, 0};
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || ::poll(&data, 1, static_cast<int>(left.count())) != 1) {
                ::kill(pid, SIGKILL);
                break;
            }
            // A terminal whose other side is closed reads as an error (EIO).
            ssize_t n = ::read(out.parent, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            result.out.append(buf, static_cast<std::size_t>(n));
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    if (kind == Output::file) {
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::pread(out.parent, buf, sizeof buf, static_cast<off_t>(result.out.size()))) >
               0) {
            result.out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(out.parent);
    ::close(go[0]);
    return result;
}

std::vector<std::string> messagesOf(const std::string& out) {
    std::vector<std::string> messages;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        messages.push_back(std::regex_match(line.substr(0, 20), stamp) ? line.substr(20)
                                                                       : "unstamped: " + line);
    }
    return messages;
}

// Each case runs on each kind of output the log writes to differently.
class LogWithWriterOn : public testing::TestWithParam<Output> {
  protected:
    UnreadOutput run(const std::function<void(const std::function<void()>&)>& body) {
        return runWithUnreadOutput(GetParam(), body);
    }
};

void PrintTo(Output kind, std::ostream* os) {
    *os << nameOf(kind);
}

std::string outputName(const testing::TestParamInfo<Output>& info) {
    return nameOf(info.param);
}

#define SKIP_IF_MISSING(r)           \
    if (!(r).missing.empty()) {      \
        GTEST_SKIP() << (r).missing; \
    }

using LogWithWriterOnAStream = LogWithWriterOn;

TEST_P(LogWithWriterOnAStream, NeverHoldsTheCallerWhileUnreadAndReportsTheLinesItDropped) {
    constexpr int total = 3000;  // far more than the output and the log's buffer hold
    const std::string body(80, 'x');
    UnreadOutput r = run([&](const std::function<void()>& startReading) {
        for (int i = 0; i < total; ++i) {
            logging::logMsgf("line %d %s", i, body.c_str());
        }
        startReading();
        (void)logging::flushLog(common::Clock::now() + std::chrono::seconds(10));
        logging::logMsg("after");
    });
    SKIP_IF_MISSING(r);
    ASSERT_TRUE(r.reachedReading) << "a log call blocked on the unread output";
    EXPECT_EQ(r.exitCode, 0);
    std::vector<std::string> messages = messagesOf(r.out);
    ASSERT_GE(messages.size(), 3u);
    // Whole lines, in order, from the first on; each run of dropped lines is
    // reported before the next line that fits; the last such report comes
    // before the next line logged. A pipe or socket takes nothing more until
    // read: one run. A terminal moves what it holds on inside the kernel and
    // may take a few more lines later.
    const std::regex report("log: (\\d+) lines dropped, standard output is not being read");
    int next = 0;
    int reports = 0;
    bool lastWasReport = false;
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
        std::smatch m;
        lastWasReport = std::regex_match(messages[i], m, report);
        if (lastWasReport) {
            ASSERT_GT(i, 0u) << "the first line was dropped";
            next += std::stoi(m[1].str());
            ++reports;
        } else {
            ASSERT_EQ(messages[i], "line " + std::to_string(next) + " " + body) << i;
            ++next;
        }
    }
    EXPECT_EQ(next, total);
    EXPECT_TRUE(lastWasReport);
    EXPECT_EQ(messages.back(), "after");
    if (GetParam() != Output::terminal) {
        EXPECT_EQ(reports, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Log, LogWithWriterOnAStream,
                         testing::Values(Output::pipe, Output::socket, Output::terminal,
                                         Output::pipeOfAnotherUser),
                         outputName);

TEST(LogWithWriter, NormalEndWritesTheLinesStillHeldOnceTheReaderReads) {
    // As bridge | tee with tee slow to start: about 100 KiB, more than the pipe
    // takes, less than the pipe and the log's buffer together. Lines longer
    // than a pipe writes at once are written in parts, and stay whole.
    struct Case {
        int total;
        std::size_t bodySize;
    };
    for (Case c : {Case{1000, 80}, Case{20, 5000}}) {
        SCOPED_TRACE(c.bodySize);
        const std::string body(c.bodySize, 'y');
        UnreadOutput r =
            runWithUnreadOutput(Output::pipe, [&](const std::function<void()>& startReading) {
                for (int i = 0; i < c.total; ++i) {
                    logging::logMsgf("line %d %s", i, body.c_str());
                }
                startReading();
            });
        ASSERT_TRUE(r.reachedReading) << "a log call blocked on the unread pipe";
        EXPECT_EQ(r.exitCode, 0);
        std::vector<std::string> messages = messagesOf(r.out);
        ASSERT_EQ(messages.size(), static_cast<std::size_t>(c.total));
        for (int i = 0; i < c.total; ++i) {
            ASSERT_EQ(messages[static_cast<std::size_t>(i)],
                      "line " + std::to_string(i) + " " + body);
        }
    }
}

// The end's flush is the last chance to report the lines dropped since the
// last report, and the buffer is full then: the lines here are shorter than
// the report, so none goes in after the first one dropped. The output is read
// only once the flush has looked at the buffer, as a reader that wakes late
// would; everything logged is then either written or counted.
TEST(LogWithWriter, EndWritesTheReportOfTheLastLinesDroppedWhenTheBufferIsFull) {
    enum class End { fatalStop, normalEnd };
    struct Case {
        End end;
        Output kind;
    };
    const Case cases[] = {{End::fatalStop, Output::pipe},
                          {End::fatalStop, Output::socket},
                          {End::normalEnd, Output::pipe},
                          {End::normalEnd, Output::socket}};
    // Far more than the output and the log's buffer hold.
    constexpr int total = 20000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.end == End::fatalStop ? "fatal stop on " : "normal end on ") +
                     nameOf(c.kind));
        UnreadOutput r = runWithUnreadOutput(
            c.kind,
            [&](const std::function<void()>& startReading) {
                for (int i = 0; i < total; ++i) {
                    logging::logMsgf("%d", i);
                }
                if (c.end == End::normalEnd) {
                    startReading();
                    return;
                }
                int devNull = ::open("/dev/null", O_WRONLY);
                ::dup2(devNull, STDERR_FILENO);  // the stop's text is not looked at here
                program::CleanupGuard wakeReader(startReading);
                program::fatalStop(common::Error("ant: lost the stick"));
            },
            Reading::onceTheEndWaits);
        ASSERT_TRUE(r.reachedReading) << "the end did not wait for the output";
        EXPECT_EQ(r.exitCode, c.end == End::fatalStop ? 2 : 0);
        std::vector<std::string> messages = messagesOf(r.out);
        ASSERT_GE(messages.size(), 2u);
        for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
            ASSERT_EQ(messages[i], std::to_string(i));
        }
        const std::size_t written = messages.size() - 1;
        EXPECT_EQ(messages.back(),
                  "log: " + std::to_string(static_cast<std::size_t>(total) - written) +
                      " lines dropped, standard output is not being read");
    }
}

// The voluntary context switches of the log's writer thread so far; -1 if
// there is none.
long writerThreadSwitches() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    long switches = -1;
    while (dirent* task = ::readdir(tasks)) {
        std::string dir = std::string("/proc/self/task/") + task->d_name;
        std::ifstream comm(dir + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "kolvarin-log") {
            continue;
        }
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) {
                switches = std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    ::closedir(tasks);
    return switches;
}

using LogWithWriterOnAnyOutput = LogWithWriterOn;

TEST_P(LogWithWriterOnAnyOutput, WritesEachLineBeforeTheCallReturnsWhileOutputKeepsUp) {
    UnreadOutput r = run([](const std::function<void()>& startReading) {
        startReading();
        logging::logMsg("first");
        // Behind the log line in the output, not over it (a file's offset
        // is shared with fd 1).
        ssize_t ignored = ::write(STDOUT_FILENO, "plain\n", 6);
        (void)ignored;
        logging::logMsg("second");
        // The reader has not been waited for: only a written line gets past
        // the normal end's bound if it is exited at once.
        ::_exit(0);
    });
    SKIP_IF_MISSING(r);
    ASSERT_TRUE(r.reachedReading);
    EXPECT_EQ(messagesOf(r.out), (std::vector<std::string>{"first", "unstamped: plain", "second"}));
}

// A terminal may take part of a line and the rest a moment later even when it
// holds little: there the writer thread may have to finish a line.
using LogWithWriterOnAnOutputThatTakesWholeWrites = LogWithWriterOn;

TEST_P(LogWithWriterOnAnOutputThatTakesWholeWrites, AnOutputThatKeepsUpNeedsNoOtherThread) {
    constexpr int total = 100;  // a few KiB: every output here takes them at once
    UnreadOutput r = run([](const std::function<void()>& startReading) {
        logging::logMsg("first");
        for (int i = 0; i < total; ++i) {
            logging::logMsgf("ant: %d: power: 250W  cadence: 90 rpm", i);
        }
        const bool writerMade = writerThreadSwitches() >= 0;
        startReading();
        program::exitProcess(writerMade ? 1 : 0);
    });
    SKIP_IF_MISSING(r);
    ASSERT_TRUE(r.reachedReading);
    EXPECT_EQ(r.exitCode, 0) << "a writer thread was made for lines the caller could write";
    EXPECT_EQ(messagesOf(r.out).size(), static_cast<std::size_t>(total + 1));
}

INSTANTIATE_TEST_SUITE_P(Log, LogWithWriterOnAnyOutput,
                         testing::Values(Output::pipe, Output::socket, Output::terminal,
                                         Output::file),
                         outputName);
INSTANTIATE_TEST_SUITE_P(Log, LogWithWriterOnAnOutputThatTakesWholeWrites,
                         testing::Values(Output::pipe, Output::socket, Output::file), outputName);

TEST(LogWithWriter, LooksAtStandardOutputAgainOnEachStart) {
    OutputEnds file = makeOutput(Output::file);
    ASSERT_TRUE(file.missing.empty()) << file.missing;
    UnreadOutput r =
        runWithUnreadOutput(Output::pipe, [&](const std::function<void()>& startReading) {
            startReading();
            logging::logMsg("to the pipe");
            ::dup2(file.child, STDOUT_FILENO);
            logging::startLogWriter();
            logging::logMsg("to the file");
        });
    ASSERT_TRUE(r.reachedReading);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(messagesOf(r.out), std::vector<std::string>{"to the pipe"});
    char buf[256];
    ssize_t n = ::pread(file.parent, buf, sizeof buf, 0);
    EXPECT_EQ(messagesOf(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0)),
              std::vector<std::string>{"to the file"});
    ::close(file.child);
    ::close(file.parent);
}

// ---- on the journal ----

// A file as JOURNAL_STREAM names one: st_dev and st_ino in decimal.
struct FileId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
};

FileId idOf(int fd) {
    struct stat st {};
    (void)::fstat(fd, &st);
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string streamName(FileId id) {
    return std::to_string(id.dev) + ":" + std::to_string(id.ino);
}

// Sets (or, for nullptr, unsets) a variable in a forked child.
void setOrUnset(const char* name, const char* value) {
    if (value == nullptr) {
        ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
    } else {
        ::setenv(name, value, 1);  // NOLINT(concurrency-mt-unsafe)
    }
}

// In the child: fd 1 is the journal's stream (a socket, as journald's), or
// not, for the next start of the log.
void nameStandardOutputAsTheJournal(bool journal) {
    const std::string self = streamName(idOf(STDOUT_FILENO));
    setOrUnset("JOURNAL_STREAM", journal ? self.c_str() : nullptr);
}

TEST(LogOnTheJournal, IsChosenOnlyWhenJournalStreamNamesStandardOutput) {
    struct Case {
        const char* name;
        // The value from fd 1's id and another file's; nullptr: unset.
        std::optional<std::string> (*value)(FileId self, FileId other);
        bool journal;
    };
    using V = std::optional<std::string>;
    const Case cases[] = {
        {"fd 1", [](FileId self, FileId) -> V { return streamName(self); }, true},
        {"unset", [](FileId, FileId) -> V { return std::nullopt; }, false},
        // systemd sets it also when only standard error goes to the journal.
        {"another stream", [](FileId, FileId other) -> V { return streamName(other); }, false},
        {"fd 1's device, another inode",
         [](FileId self, FileId) -> V {
             return streamName({self.dev, self.ino + 1});
         },
         false},
        {"fd 1's inode, another device",
         [](FileId self, FileId) -> V {
             return streamName({self.dev + 1, self.ino});
         },
         false},
        {"empty", [](FileId, FileId) -> V { return ""; }, false},
        {"no colon", [](FileId self, FileId) -> V { return std::to_string(self.ino); }, false},
        {"no device", [](FileId self, FileId) -> V { return ":" + std::to_string(self.ino); },
         false},
        {"no inode", [](FileId self, FileId) -> V { return std::to_string(self.dev) + ":"; },
         false},
        {"a third field", [](FileId self, FileId) -> V { return streamName(self) + ":0"; }, false},
        {"a blank after", [](FileId self, FileId) -> V { return streamName(self) + " "; }, false},
        {"a blank before", [](FileId self, FileId) -> V { return " " + streamName(self); }, false},
        {"a sign", [](FileId self, FileId) -> V { return "+" + streamName(self); }, false},
        {"a device past 64 bits",
         [](FileId self, FileId) -> V {
             return "18446744073709551616" + std::to_string(self.dev) + ":" +
                    std::to_string(self.ino);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnreadOutput r =
            runWithUnreadOutput(Output::socket, [&](const std::function<void()>& startReading) {
                int other[2];
                if (::pipe(other) != 0) {
                    ::_exit(98);
                }
                const V value = c.value(idOf(STDOUT_FILENO), idOf(other[0]));
                setOrUnset("JOURNAL_STREAM", value ? value->c_str() : nullptr);
                setOrUnset("KOLVARIN_LOG_LEVEL", nullptr);
                logging::startLogWriter();
                startReading();
                logging::logMsg("bt: BLE advertising...");
                logging::logPrintf(logging::Priority::warning, "bt: hciconfig up failed: %s\n",
                                   "exit status 1");
            });
        SKIP_IF_MISSING(r);
        ASSERT_TRUE(r.reachedReading);
        EXPECT_EQ(r.exitCode, 0);
        if (c.journal) {
            // The journal stamps each line itself.
            EXPECT_EQ(r.out,
                      "<6>bt: BLE advertising...\n<4>bt: hciconfig up failed: exit status 1\n");
        } else {
            EXPECT_EQ(messagesOf(r.out),
                      (std::vector<std::string>{"bt: BLE advertising...",
                                                "bt: hciconfig up failed: exit status 1"}));
        }
    }
}

// Which lines a start of the log writes, for a place and KOLVARIN_LOG_LEVEL.
TEST(LogOnTheJournal, LeavesOutDebugLinesUnlessAskedAndElsewhereWritesThemAsBefore) {
    struct Case {
        bool journal;
        const char* level;  // nullptr: unset
        bool debugWritten;
        const char* warning;  // the line about the level, if any
    };
    const Case cases[] = {
        {true, nullptr, false, nullptr},
        {true, "", false, nullptr},
        {true, "info", false, nullptr},
        {true, "debug", true, nullptr},
        {true, "verbose", false,
         "log: KOLVARIN_LOG_LEVEL=\"verbose\" is not debug or info, using info"},
        {false, nullptr, true, nullptr},
        {false, "", true, nullptr},
        {false, "info", false, nullptr},
        {false, "debug", true, nullptr},
        {false, "DEBUG", true,
         "log: KOLVARIN_LOG_LEVEL=\"DEBUG\" is not debug or info, using debug"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.journal ? "journal, " : "socket, ") +
                     (c.level != nullptr ? c.level : "unset"));
        UnreadOutput r =
            runWithUnreadOutput(Output::socket, [&](const std::function<void()>& startReading) {
                nameStandardOutputAsTheJournal(c.journal);
                setOrUnset("KOLVARIN_LOG_LEVEL", c.level);
                logging::startLogWriter();
                startReading();
                logging::logMsgf("Kolvarin %s built %s", "1.0", "today");
                logging::logPrintf(logging::Priority::debug,
                                   "ant: %u: power: %uW  cadence: %u rpm\n", 12345u, 250u, 90u);
                logging::logMsg(logging::Priority::debug,
                                "ant: received msg from ignored device 7");
                logging::logMsgf(logging::Priority::warning,
                                 "bt: adapter %s went away, waiting for it", "hci0");
                logging::logMsg(logging::Priority::error, "100% of %s");
                logging::logMsgf(logging::Priority::debug, "%s",
                                 logging::enabled(logging::Priority::debug) ? "enabled" : "?");
                if (!logging::enabled(logging::Priority::debug)) {
                    // A line left out is never formatted: reading this text faults.
                    void* unreadable =
                        ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                    logging::logPrintf(logging::Priority::debug, "%s\n",
                                       static_cast<const char*>(unreadable));
                }
            });
        SKIP_IF_MISSING(r);
        ASSERT_TRUE(r.reachedReading);
        EXPECT_EQ(r.exitCode, 0);
        std::vector<std::pair<const char*, std::string>> lines;
        if (c.warning != nullptr) {
            lines.emplace_back("<4>", c.warning);
        }
        lines.emplace_back("<6>", "Kolvarin 1.0 built today");
        if (c.debugWritten) {
            lines.emplace_back("<7>", "ant: 12345: power: 250W  cadence: 90 rpm");
            lines.emplace_back("<7>", "ant: received msg from ignored device 7");
        }
        lines.emplace_back("<4>", "bt: adapter hci0 went away, waiting for it");
        lines.emplace_back("<3>", "100% of %s");
        if (c.debugWritten) {
            lines.emplace_back("<7>", "enabled");
        }
        if (c.journal) {
            std::string expected;
            for (const auto& [prefix, text] : lines) {
                expected += prefix + text + "\n";
            }
            EXPECT_EQ(r.out, expected);
        } else {
            std::vector<std::string> expected;
            expected.reserve(lines.size());
            for (const auto& [prefix, text] : lines) {
                expected.push_back(text);
            }
            EXPECT_EQ(messagesOf(r.out), expected);
        }
    }
}

// The report of lines dropped is a warning of its own; the end's flush puts it
// in once the buffer is full (as on a file or pipe, see above).
TEST(LogOnTheJournal, ReportsTheLinesDroppedAsAWarning) {
    constexpr int total = 20000;  // far more than the output and the log's buffer hold
    UnreadOutput r = runWithUnreadOutput(
        Output::socket,
        [&](const std::function<void()>& startReading) {
            nameStandardOutputAsTheJournal(true);
            setOrUnset("KOLVARIN_LOG_LEVEL", nullptr);
            logging::startLogWriter();
            for (int i = 0; i < total; ++i) {
                logging::logMsgf("%d", i);
            }
            startReading();
        },
        Reading::onceTheEndWaits);
    SKIP_IF_MISSING(r);
    ASSERT_TRUE(r.reachedReading) << "the end did not wait for the output";
    EXPECT_EQ(r.exitCode, 0);
    std::istringstream lines(r.out);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) {
        got.push_back(line);
    }
    ASSERT_GE(got.size(), 2u);
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
        ASSERT_EQ(got[i], "<6>" + std::to_string(i));
    }
    EXPECT_EQ(got.back(), "<4>log: " + std::to_string(total - static_cast<int>(got.size() - 1)) +
                              " lines dropped, standard output is not being read");
}

// A reader-less pipe must fail the write, not kill the test.
const bool pipeSignalIgnored = [] {
    (void)std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

}  // namespace
