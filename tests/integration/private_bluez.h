#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <systemd/sd-event.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testbus {

using namespace std::chrono_literals;

// Lines read off a descriptor as they come, each wait bounded by a deadline.
// Belongs to the thread that made it.
class LineReader {
  public:
    LineReader() = default;
    ~LineReader() { close(); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Takes fd (or -1 for none) and forgets what was read before.
    void reset(int fd);
    void close();
    // Lets go of the descriptor without closing it.
    void forget() { fd_ = -1; }

    // Reads what has come, without waiting; false once the writers are gone.
    bool readAvailable();
    int fd() const { return fd_; }

    // The first line starting with prefix, reading on as needed for up to limit.
    std::optional<std::string> waitForLine(std::string_view prefix,
                                           std::chrono::milliseconds limit = 20s);
    // The first n lines starting with prefix, or as many as came within limit.
    std::vector<std::string> waitForLines(std::string_view prefix, std::size_t n,
                                          std::chrono::milliseconds limit = 20s);
    // The lines read so far that start with prefix.
    std::vector<std::string> linesStartingWith(std::string_view prefix) const;
    // The first n lines that match, or as many as came within limit.
    std::vector<std::string> waitForMatches(const std::function<bool(const std::string&)>& match,
                                            std::size_t n, std::chrono::milliseconds limit = 20s);
    const std::vector<std::string>& lines() const { return lines_; }
    // Everything read so far, as it came.
    const std::string& text() const { return text_; }
    // Reads until the writers are gone.
    void readToEnd();
    // As readToEnd(), for up to limit; false when they are not gone by then.
    bool readToEndWithin(std::chrono::milliseconds limit);

  private:
    bool readMore(std::optional<std::chrono::steady_clock::time_point> deadline);

    int fd_ = -1;
    std::string partial_;
    std::string text_;
    std::vector<std::string> lines_;
};

// A child program whose standard output is read back line by line.
// Belongs to the thread that made it.
class LineProcess {
  public:
    LineProcess() = default;
    ~LineProcess() { stop(); }
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    // Runs argv (found through PATH) with extraEnv ("NAME=value") added; its
    // standard error goes to ours, or nowhere when quiet. With withInput its
    // standard input is a pipe that send() writes to.
    ::testing::AssertionResult start(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& extraEnv = {},
                                     bool quiet = false, bool withInput = false);
    std::optional<std::string> waitForLine(std::string_view prefix,
                                           std::chrono::milliseconds limit = 20s) {
        return out_.waitForLine(prefix, limit);
    }
    std::vector<std::string> waitForLines(std::string_view prefix, std::size_t n,
                                          std::chrono::milliseconds limit = 20s) {
        return out_.waitForLines(prefix, n, limit);
    }
    std::vector<std::string> linesStartingWith(std::string_view prefix) const {
        return out_.linesStartingWith(prefix);
    }
    const std::vector<std::string>& lines() const { return out_.lines(); }
    LineReader& output() { return out_; }
    // Hands the rest of the standard output over (to a reader of the
    // caller's own) and forgets it; -1 when there is none.
    int takeOutput();
    // A line (or more) for the program's standard input.
    bool send(std::string_view text);
    // Ends the child (SIGTERM) and reaps it; idempotent.
    void stop();

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    LineReader out_;
};

// Which rules the private bus enforces.
enum class BusPolicy {
    Open,    // everyone may do everything
    System,  // the system bus's own: this machine's system.conf and its policy
             // directories (BlueZ's among them), run as root
};

// A private dbus-daemon with the BlueZ stand-in on it. start() points
// DBUS_SYSTEM_BUS_ADDRESS of this process at the bus: call it while no other
// thread runs.
class PrivateBluez {
  public:
    PrivateBluez() = default;
    ~PrivateBluez();
    PrivateBluez(const PrivateBluez&) = delete;
    PrivateBluez& operator=(const PrivateBluez&) = delete;

    // Why these tests cannot run here, if they cannot.
    static std::optional<std::string> missingComponent();
    // Why a bus with the system policy cannot run here, if it cannot: the
    // policy files are missing, or the stand-in could not own org.bluez
    // under it (not root).
    static std::optional<std::string> missingSystemPolicy();

    // Starts the bus, then the stand-in with its options, and waits until it serves.
    ::testing::AssertionResult start(const std::vector<std::string>& standInOptions = {},
                                     BusPolicy policy = BusPolicy::Open);
    // Starts only the bus (for programs that must find no BlueZ at all).
    ::testing::AssertionResult startBus(BusPolicy policy = BusPolicy::Open);
    // Starts a stand-in (a new one, after stopStandIn) on the running bus and
    // waits until it serves; its commands go through standIn().send().
    ::testing::AssertionResult startStandIn(const std::vector<std::string>& options = {});
    // Ends the stand-in, as if bluetoothd went away.
    void stopStandIn() { standIn_->stop(); }

    // The stand-in started last.
    LineProcess& standIn() { return *standIn_; }
    const std::string& address() const { return address_; }
    // Ends the bus daemon, as if the system bus went away.
    void stopBus() { daemon_.stop(); }

  private:
    std::string dir_;
    std::string address_;
    LineProcess daemon_;
    std::unique_ptr<LineProcess> standIn_ = std::make_unique<LineProcess>();
};

// A forked child running body(inputFd) with fd 1 and fd 2 captured; the
// parent feeds inputFd while the child runs and may read its standard output
// as it comes (a pipe: the child waits when it writes much more than 64 KiB
// nobody reads). The child is killed by SIGALRM after limit. Start it while no
// other thread runs.
class ForkedChild {
  public:
    struct Outcome {
        int exitCode = -1;  // -1 when the child did not exit by itself
        int signal = 0;
        std::string out;
        std::string err;
    };

    ForkedChild() = default;
    ~ForkedChild();
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    ::testing::AssertionResult start(const std::function<void(int inputFd)>& body,
                                     std::chrono::seconds limit = 60s);
    pid_t pid() const { return pid_; }
    bool send(std::string_view text);
    void closeInput();
    // Its standard output so far, read on as a wait needs it.
    LineReader& output() { return out_; }
    // Closes the input, waits for the child and collects what it wrote.
    Outcome wait();
    // As wait(), but kills the child (SIGKILL) if it is still running after
    // limit; with keepInput the input stays open until the child has ended.
    Outcome waitAtMost(std::chrono::milliseconds limit, bool keepInput = false);

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    LineReader out_;
    std::FILE* err_ = nullptr;
};

// Runs loop on this thread until done() holds, reading the stand-in's lines
// as they come (a test that waits for a line must keep the loop going: the
// stand-in calls back into the objects the loop serves). False when limit
// passes first, or the loop fails.
bool runUntil(sd_event* loop, LineProcess& standIn, const std::function<bool()>& done,
              std::chrono::milliseconds limit = 20s);
// The same for a line of the stand-in that starts with prefix; the line.
std::optional<std::string> runUntilLine(sd_event* loop, LineProcess& standIn,
                                        std::string_view prefix,
                                        std::chrono::milliseconds limit = 20s);

// "key=sig:value" of the words after the first `skip` words of a stand-in line.
std::vector<std::string> fieldsOf(const std::string& line, std::size_t skip);

}  // namespace testbus
