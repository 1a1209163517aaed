// Cost of one log line as the data path pays it: with the log's writer thread
// and standard output on /dev/null (the caller waits for its line), and with
// standard output a pipe that nobody reads (the caller does not wait; lines
// are dropped and counted). Reports heap allocations per line too.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <new>

#include "bridge/log.h"

namespace {

std::atomic<std::size_t> allocations{0};

// Points standard output at target for the benchmark's run.
class StdoutTo {
  public:
    explicit StdoutTo(int target) : saved_(::dup(STDOUT_FILENO)) { ::dup2(target, STDOUT_FILENO); }
    ~StdoutTo() {
        (void)bridge::flushLog(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    StdoutTo(const StdoutTo&) = delete;
    StdoutTo& operator=(const StdoutTo&) = delete;

  private:
    int saved_;
};

void logPowerLines(benchmark::State& state) {
    bridge::startLogWriter();
    std::size_t before = allocations.load();
    for (auto _ : state) {
        bridge::logMsgf("ant: %d: power: %dW  cadence: %d rpm", 12345, 250, 90);
    }
    state.counters["allocs/line"] = benchmark::Counter(
        static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}

void LogLineToDevNull(benchmark::State& state) {
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    {
        StdoutTo redirect(devNull);
        logPowerLines(state);
    }
    ::close(devNull);
}
BENCHMARK(LogLineToDevNull);

void LogLineToAPipeNobodyReads(benchmark::State& state) {
    (void)std::signal(SIGPIPE, SIG_IGN);  // as the bridge does
    int unread[2];
    if (::pipe2(unread, O_CLOEXEC) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    {
        StdoutTo redirect(unread[1]);
        logPowerLines(state);
        ::close(unread[0]);  // the writer's blocked write fails and it catches up
    }
    ::close(unread[1]);
}
BENCHMARK(LogLineToAPipeNobodyReads);

}  // namespace

// Counting replacements of the global allocation functions. g++ takes the
// free() below for a mismatch with the operator new above, which it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
