#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testbus {

using namespace std::chrono_literals;

// A child program whose standard output is read back line by line.
// Belongs to the thread that made it.
class LineProcess {
  public:
    LineProcess() = default;
    ~LineProcess() { stop(); }
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    // Runs argv (found through PATH) with extraEnv ("NAME=value") added; its
    // standard error goes to ours, or nowhere when quiet.
    ::testing::AssertionResult start(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& extraEnv = {},
                                     bool quiet = false);
    // The first line starting with prefix, reading on as needed for up to limit.
    std::optional<std::string> waitForLine(std::string_view prefix,
                                           std::chrono::milliseconds limit = 20s);
    // The first n lines starting with prefix, or as many as came within limit.
    std::vector<std::string> waitForLines(std::string_view prefix, std::size_t n,
                                          std::chrono::milliseconds limit = 20s);
    // The lines read so far that start with prefix.
    std::vector<std::string> linesStartingWith(std::string_view prefix) const;
    const std::vector<std::string>& lines() const { return lines_; }
    // Ends the child (SIGTERM) and reaps it; idempotent.
    void stop();

  private:
    bool readMore(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int out_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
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

    // Starts the bus, then the stand-in with its options, and waits until it serves.
    ::testing::AssertionResult start(const std::vector<std::string>& standInOptions = {});
    // Starts only the bus (for programs that must find no BlueZ at all).
    ::testing::AssertionResult startBus();

    LineProcess& standIn() { return standIn_; }
    const std::string& address() const { return address_; }
    // Ends the bus daemon, as if the system bus went away.
    void stopBus() { daemon_.stop(); }

  private:
    std::string dir_;
    std::string address_;
    LineProcess daemon_;
    LineProcess standIn_;
};

// A forked child running body(inputFd) with fd 1 and fd 2 captured; the
// parent feeds inputFd while the child runs. The child is killed by SIGALRM
// after limit. Start it while no other thread runs.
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
    bool send(std::string_view text);
    void closeInput();
    // Closes the input, waits for the child and collects what it wrote.
    Outcome wait();

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::FILE* out_ = nullptr;
    std::FILE* err_ = nullptr;
};

// "key=sig:value" of the words after the first `skip` words of a stand-in line.
std::vector<std::string> fieldsOf(const std::string& line, std::size_t skip);

}  // namespace testbus
