#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace benchsupport {

// Reads the BlueZ stand-in's output (the descriptor it is given, as
// testbus::LineProcess::takeOutput() hands it over) on a thread of its own,
// so that the stand-in never waits on it, and counts the values it records
// without storing them: no allocation while a bench counts them. The thread
// ends with the output, so stop the stand-in before this goes. Thread-safe:
// everything but the constructor and the destructor.
class StandInCounter {
  public:
    explicit StandInCounter(int fd);
    ~StandInCounter();
    StandInCounter(const StandInCounter&) = delete;
    StandInCounter& operator=(const StandInCounter&) = delete;

    // Whether a line other than a value, starting with prefix, has come.
    bool hasLine(std::string_view prefix) const;
    // Values recorded so far, of a registered application's characteristics
    // ("value") and of other objects ("stray-value").
    std::size_t values() const;
    std::size_t strayValues() const;

    // CPU time of the reader thread so far: a bench leaves it out of its process's.
    std::chrono::nanoseconds readerCpu() const;

  private:
    void readLines(int fd);

    std::thread reader_;
    clockid_t readerClock_{};

    mutable std::mutex mu_;
    std::vector<std::string> lines_;  // guarded by mu_; the lines other than values
    std::size_t values_ = 0;          // guarded by mu_
    std::size_t strayValues_ = 0;     // guarded by mu_
};

}  // namespace benchsupport
