#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct ChildOutcome {
    int exitCode = -1;  // -1 when the child did not exit by itself
    int signal = 0;     // the signal that ended it, if one did
    std::string out;    // what it wrote to fd 1
    std::string err;    // what it wrote to fd 2
};

// Runs body in a forked child with fd 1 and fd 2 captured, for code that ends
// the process (a fatal stop). A body that returns exits with 0; a child still
// running after limit is killed by SIGALRM. Call with no other thread running.
ChildOutcome runInChild(const std::function<void()>& body,
                        std::chrono::seconds limit = std::chrono::seconds(30));

// The log lines of out with their "YYYY-MM-DD hh:mm:ss " prefix removed; a
// line without a well-formed prefix is kept whole, so that a comparison shows it.
std::vector<std::string> logMessages(const std::string& out);

}  // namespace testsupport
