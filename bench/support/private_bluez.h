#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace benchsupport {

// A private dbus-daemon with the test suite's BlueZ stand-in on it. start()
// points DBUS_SYSTEM_BUS_ADDRESS of this process at the bus: call it while no
// other thread runs. A thread of its own reads the stand-in's lines as they
// come, so that the stand-in never waits on its output; it counts the values
// the stand-in records. Thread-safe: everything but start() and the destructor.
class PrivateBluez {
  public:
    PrivateBluez() = default;
    ~PrivateBluez();
    PrivateBluez(const PrivateBluez&) = delete;
    PrivateBluez& operator=(const PrivateBluez&) = delete;

    // Starts the bus and the stand-in and waits until the stand-in serves;
    // empty when it does, else why not.
    std::string start();

    // Waits up to limit for a line of the stand-in that starts with prefix.
    bool waitForLine(std::string_view prefix, std::chrono::milliseconds limit);
    // Waits up to limit until the stand-in has recorded at least n values
    // (of registered characteristics or stray); the count then.
    std::size_t waitForValues(std::size_t n, std::chrono::milliseconds limit);
    // Values recorded so far, of a registered application's characteristics
    // ("value") and of other objects ("stray-value").
    std::size_t values() const;
    std::size_t strayValues() const;

    // CPU time of the reader thread so far: a bench leaves it out of its process's.
    std::chrono::nanoseconds readerCpu() const;

  private:
    void readLines(int fd);

    std::string dir_;
    pid_t daemon_ = -1;
    pid_t standIn_ = -1;
    int daemonOut_ = -1;
    std::thread reader_;
    clockid_t readerClock_{};  // set before any other thread may ask

    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;  // guarded by mu_; the lines other than values
    std::size_t values_ = 0;          // guarded by mu_
    std::size_t strayValues_ = 0;     // guarded by mu_
};

}  // namespace benchsupport
