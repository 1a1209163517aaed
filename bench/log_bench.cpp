// Cost of one log line as the data path pays it, with the log's writer thread
// started: standard output on /dev/null, on a pipe that another process reads,
// and on a pipe that nobody reads (lines are dropped and counted). Time is
// wall time, CPU is the whole process's (the writer thread's too). Reports
// heap allocations and context switches (voluntary and not, of every thread
// of this process) per line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "common/clock.h"
#include "log/log.h"
#include "support/allocation_count.h"

namespace {

// Points standard output at target for the benchmark's run.
class StdoutTo {
  public:
    explicit StdoutTo(int target) : saved_(::dup(STDOUT_FILENO)) { ::dup2(target, STDOUT_FILENO); }
    ~StdoutTo() {
        (void)logging::flushLog(common::Clock::now() + std::chrono::seconds(1));
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    StdoutTo(const StdoutTo&) = delete;
    StdoutTo& operator=(const StdoutTo&) = delete;

  private:
    int saved_;
};

long contextSwitches() {
    rusage usage{};
    (void)::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

void logPowerLines(benchmark::State& state) {
    logging::startLogWriter();
    std::size_t allocsBefore = benchsupport::allocationCount();
    long switchesBefore = contextSwitches();
    for (auto _ : state) {
        logging::logMsgf("ant: %d: power: %dW  cadence: %d rpm", 12345, 250, 90);
    }
    auto perLine = [&](double count) {
        return benchmark::Counter(count / static_cast<double>(state.iterations()));
    };
    state.counters["switches/line"] =
        perLine(static_cast<double>(contextSwitches() - switchesBefore));
    state.counters["allocs/line"] =
        perLine(static_cast<double>(benchsupport::allocationCount() - allocsBefore));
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
BENCHMARK(LogLineToDevNull)->UseRealTime()->MeasureProcessCPUTime();

void LogLineToAPipeBeingRead(benchmark::State& state) {
    (void)std::signal(SIGPIPE, SIG_IGN);  // as the bridge does
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    pid_t reader = ::fork();
    if (reader == 0) {
        ::close(p[1]);
        char buf[65536];
        while (::read(p[0], buf, sizeof buf) > 0) {
        }
        ::_exit(0);
    }
    ::close(p[0]);
    if (reader < 0) {
        ::close(p[1]);
        state.SkipWithError("no reader");
        return;
    }
    {
        StdoutTo redirect(p[1]);
        logPowerLines(state);
    }
    ::close(p[1]);
    // The log may keep a descriptor of the pipe of its own: the reader is ended.
    ::kill(reader, SIGKILL);
    (void)::waitpid(reader, nullptr, 0);
}
BENCHMARK(LogLineToAPipeBeingRead)->UseRealTime()->MeasureProcessCPUTime();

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
BENCHMARK(LogLineToAPipeNobodyReads)->UseRealTime()->MeasureProcessCPUTime();

// A page's line on the journal without KOLVARIN_LOG_LEVEL=debug: left out
// before anything is formatted.
void DebugLineLeftOut(benchmark::State& state) {
    ::setenv("KOLVARIN_LOG_LEVEL", "info", 1);  // NOLINT(concurrency-mt-unsafe)
    logging::startLogWriter();
    const std::size_t allocsBefore = benchsupport::allocationCount();
    for (auto _ : state) {
        logging::logPrintf(logging::Priority::debug, "ant: %u: power: %uW  cadence: %u rpm\n",
                           12345u, 250u, 90u);
    }
    state.counters["allocs/line"] =
        benchmark::Counter(static_cast<double>(benchsupport::allocationCount() - allocsBefore) /
                           static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
    ::unsetenv("KOLVARIN_LOG_LEVEL");  // NOLINT(concurrency-mt-unsafe)
    logging::startLogWriter();
}
BENCHMARK(DebugLineLeftOut);

}  // namespace
