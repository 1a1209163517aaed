#include "bridge/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <latch>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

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

// A reader-less pipe must fail the write, not kill the test.
const bool pipeSignalIgnored = [] {
    (void)std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

}  // namespace
