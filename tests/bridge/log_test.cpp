#include "bridge/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <latch>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "bridge/fatal.h"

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
    char out[bridge::logTimestampSize + 1];
    bridge::formatLogTimestamp(::timegm(&utc), out);
    EXPECT_STREQ(out, "2026-03-07 09:05:03");

    utc = std::tm{};
    utc.tm_year = 2025 - 1900;
    utc.tm_mon = 11;
    utc.tm_mday = 31;
    utc.tm_hour = 23;  // past midnight locally: the next day and year
    utc.tm_min = 59;
    utc.tm_sec = 59;
    bridge::formatLogTimestamp(::timegm(&utc), out);
    EXPECT_STREQ(out, "2026-01-01 00:59:59");
}

// A 32-bit time_t (armhf on bookworm) ends at 2038-01-19 03:14:07 UTC; after
// it time() gives -1, which the log shows as the second before 1970.
TEST(FormatLogTimestamp, KeepsItsShapeAtTheEndsOfA32BitClock) {
    ASSERT_TRUE(zoneFixed);
    char out[bridge::logTimestampSize + 1];
    bridge::formatLogTimestamp(std::time_t{2147483647}, out);
    EXPECT_STREQ(out, "2038-01-19 04:14:07");
    bridge::formatLogTimestamp(std::time_t{-1}, out);
    EXPECT_STREQ(out, "1970-01-01 00:59:59");
    if constexpr (sizeof(std::time_t) > 4) {
        bridge::formatLogTimestamp(static_cast<std::time_t>(std::int64_t{1} << 31), out);
        EXPECT_STREQ(out, "2038-01-19 04:14:08");
    }
}

TEST(Log, WritesTheTimestampOneBlankAndTheMessage) {
    StdoutToFile capture;
    bridge::logMsg("100% done, %s %d %n");
    bridge::logMsgf("ant: device: any");
    bridge::logMsgf("usb: vendor: 0x%04x/%d", 4047u, 4047);
    bridge::logPrintf("bt: hciconfig down failed: %s\n", "exit status 1");
    std::string out = capture.finish();

    std::istringstream lines(out);
    std::vector<std::string> messages;
    std::string line;
    while (std::getline(lines, line)) {
        ASSERT_GE(line.size(), 20u) << line;
        EXPECT_TRUE(std::regex_match(line.substr(0, 20), stamp)) << line;
        messages.push_back(line.substr(20));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"100% done, %s %d %n", "ant: device: any",
                                                  "usb: vendor: 0x0fcf/4047",
                                                  "bt: hciconfig down failed: exit status 1"}));
}

TEST(Log, WritesALongLineWhole) {
    std::string text(5000, 'x');
    text += "end";
    StdoutToFile capture;
    bridge::logMsg(text);
    std::string out = capture.finish();
    ASSERT_EQ(out.size(), 20 + text.size() + 1);
    EXPECT_EQ(out.substr(20), text + "\n");
}

TEST(Log, LineIsInTheFileOnceTheCallReturns) {
    StdoutToFile capture;
    bridge::logMsg("first");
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
            bridge::logMsgf("%s %d", body.c_str(), i);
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
    bridge::logMsg("lost");  // fd 1 closed: the write fails and is ignored
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::close(pipeFds[1]);
    ::close(pipeFds[0]);
    bridge::logMsg("into a pipe nobody reads");  // EPIPE; SIGPIPE ignored below
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    StdoutToFile capture;
    bridge::logMsg("kept");
    EXPECT_EQ(capture.finish().substr(20), "kept\n");
}

// A forked child whose standard output is a pipe that nobody reads until the
// child calls startReading(); from then on this process reads it to the end.
// The child runs body with the log's writer thread started and ends through
// the normal end (exitProcess(0)) unless body ends it first.
struct UnreadOutput {
    bool reachedReading = false;  // false: body never called startReading in time
    int exitCode = -1;
    std::string out;
};

UnreadOutput runWithUnreadOutput(const std::function<void(const std::function<void()>&)>& body) {
    using Clock = std::chrono::steady_clock;
    UnreadOutput result;
    int out[2];
    int go[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
        return result;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(go[0]);
        ::alarm(30);
        bridge::startLogWriter();
        body([&] {
            char g = 'g';
            ssize_t ignored = ::write(go[1], &g, 1);
            (void)ignored;
        });
        bridge::exitProcess(0);
    }
    ::close(out[1]);
    ::close(go[1]);
    pollfd ready{go[0], POLLIN, 0};
    result.reachedReading = ::poll(&ready, 1, 10000) == 1;
    if (!result.reachedReading) {
        ::kill(pid, SIGKILL);
    } else {
        char buf[4096];
        auto deadline = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            pollfd data{out[0], POLLIN, 0};
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || ::poll(&data, 1, static_cast<int>(left.count())) != 1) {
                ::kill(pid, SIGKILL);
                break;
            }
            ssize_t n = ::read(out[0], buf, sizeof buf);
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
    ::close(out[0]);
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

TEST(LogWithWriter, NeverHoldsTheCallerOnAnUnreadPipeAndReportsTheLinesItDropped) {
    constexpr int total = 3000;  // far more than the pipe and the log's buffer hold
    const std::string body(80, 'x');
    UnreadOutput r = runWithUnreadOutput([&](const std::function<void()>& startReading) {
        for (int i = 0; i < total; ++i) {
            bridge::logMsgf("line %d %s", i, body.c_str());
        }
        startReading();
        (void)bridge::flushLog(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        bridge::logMsg("after");
    });
    ASSERT_TRUE(r.reachedReading) << "a log call blocked on the unread pipe";
    EXPECT_EQ(r.exitCode, 0);
    std::vector<std::string> messages = messagesOf(r.out);
    ASSERT_GE(messages.size(), 3u);
    // Whole lines, in order, from the first on; then the report, then the next line.
    std::size_t kept = 0;
    while (kept < messages.size() &&
           messages[kept] == "line " + std::to_string(kept) + " " + body) {
        ++kept;
    }
    ASSERT_EQ(kept + 2, messages.size()) << messages[kept];
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(messages[kept], "log: " + std::to_string(total - static_cast<int>(kept)) +
                                  " lines dropped, standard output is not being read");
    EXPECT_EQ(messages[kept + 1], "after");
}

TEST(LogWithWriter, NormalEndWritesTheLinesStillHeldOnceTheReaderReads) {
    // As bridge | tee with tee slow to start: about 100 KiB, more than the pipe
    // takes, less than the pipe and the log's buffer together.
    constexpr int total = 1000;
    const std::string body(80, 'y');
    UnreadOutput r = runWithUnreadOutput([&](const std::function<void()>& startReading) {
        for (int i = 0; i < total; ++i) {
            bridge::logMsgf("line %d %s", i, body.c_str());
        }
        startReading();
    });
    ASSERT_TRUE(r.reachedReading) << "a log call blocked on the unread pipe";
    EXPECT_EQ(r.exitCode, 0);
    std::vector<std::string> messages = messagesOf(r.out);
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i) {
        ASSERT_EQ(messages[static_cast<std::size_t>(i)], "line " + std::to_string(i) + " " + body);
    }
}

TEST(LogWithWriter, WritesEachLineBeforeTheCallReturnsWhileOutputKeepsUp) {
    UnreadOutput r = runWithUnreadOutput([](const std::function<void()>& startReading) {
        startReading();
        bridge::logMsg("first");
        // The reader has not been waited for: only a written line gets past
        // the normal end's bound if it is exited at once.
        ::_exit(0);
    });
    ASSERT_TRUE(r.reachedReading);
    EXPECT_EQ(messagesOf(r.out), std::vector<std::string>{"first"});
}

// A reader-less pipe must fail the write, not kill the test.
const bool pipeSignalIgnored = [] {
    (void)std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

}  // namespace
