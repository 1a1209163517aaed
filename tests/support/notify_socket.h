#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"

namespace testsupport {

// A datagram socket of the test's own for NOTIFY_SOCKET: what a program sends
// to its service manager lands here. Belongs to the thread that made it.
class NotifySocket {
  public:
    NotifySocket();
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // Empty when the socket could not be made.
    const std::string& path() const { return path_; }

    // Reads on until a message at or after from matches, for up to limit;
    // its index in messages().
    std::optional<std::size_t> waitFor(const std::function<bool(const std::string&)>& match,
                                       std::size_t from = 0,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Every message read until limit has passed.
    void readFor(std::chrono::milliseconds limit);
    // Every message already queued, without waiting.
    void drain();
    const std::vector<std::string>& messages() const { return messages_; }

  private:
    bool readOne(common::Clock::time_point deadline);

    int fd_ = -1;
    std::string dir_;
    std::string path_;
    std::vector<std::string> messages_;
};

}  // namespace testsupport
