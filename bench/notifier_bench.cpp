// Per-event cost of the notifier: payload, write and log line. Once with a
// writer that takes the bytes and does nothing, once through the real
// characteristic write on a private dbus-daemon with the BlueZ stand-in.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ble/adapter.h"
#include "bridge/notifier.h"

extern char** environ;

namespace {

// Sends fd 1 to /dev/null while the loop logs.
class QuietStdout {
  public:
    QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietStdout() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

  private:
    int saved_;
};

// One iteration is a whole queue of range(0) events. It is filled and closed with the clock
// paused, so sending is not measured and the notifier meets a finished backlog; the stdout switch
// falls inside the timed part.
void runEvents(benchmark::State& state, const bridge::MeasurementWriter& write) {
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        bridge::EventQueue events(n);
        for (std::size_t i = 0; i < n; ++i) {
            events.send(bridge::Event{static_cast<std::uint16_t>(i), 90});
        }
        events.close();
        state.ResumeTiming();
        QuietStdout quiet;
        bridge::runPowerNotifier(
            events, [] { return std::chrono::steady_clock::now(); }, write);
    }
    // Makes the item rate per event: 10 iterations of 1000 events count as 10000 items.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_NotifierEventWithoutBus(benchmark::State& state) {
    runEvents(state, [](std::span<const std::uint8_t> value) {
        benchmark::DoNotOptimize(value.data());
        return common::IoResult{value.size(), std::nullopt};
    });
}
BENCHMARK(BM_NotifierEventWithoutBus)->Arg(1000);

// A child program, ended with SIGTERM when this goes.
class Child {
  public:
    // argv is taken by value because args points into its strings until the spawn returns. If the
    // pipe or the spawn fails, pid_ is -1 and lineStartingWith returns an empty string at once.
    Child(std::vector<std::string> argv, bool quiet) {
        int fds[2];
        // Close-on-exec keeps these pipe ends out of the children; only the copy made on
        // STDOUT_FILENO survives, so the read end sees the end of output once the child is gone.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<char*> args;
        for (std::string& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (quiet) {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }
        if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        // The guard matters: kill with -1 would signal every process it may reach. waitpid then
        // blocks until the child has ended, so no zombie stays.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    // The first line starting with prefix, or "" if none within 20 s.
    std::string lineStartingWith(const std::string& prefix) {
        // Holds all output read so far, since a line may arrive in pieces. It goes when the call
        // returns, so output read past the match is not seen by a later call.
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{out_, POLLIN, 0};
            if (::poll(&pfd, 1, 1000) <= 0) {
                continue;
            }
            char buf[512];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) {
                return "";
            }
            text.append(buf, static_cast<std::size_t>(n));
            // Only complete lines are compared: "unix:pa" waits until a later read brings the rest
            // and its newline.
            for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos;
                 start = nl + 1) {
                if (text.compare(start, prefix.size(), prefix) == 0) {
                    return text.substr(start, nl - start);
                }
            }
        }
        return "";
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

std::string standInPython() {
    for (const char* candidate : {"python3", "/usr/bin/python3"}) {
        std::string probe = std::string(candidate) + " -c 'import dbus, gi' 2>/dev/null";
        if (std::system(probe.c_str()) == 0) {
            return candidate;
        }
    }
    return "";
}

void BM_NotifierEventOnPrivateBus(benchmark::State& state) {
    std::string source = __FILE__;
    std::string standIn =
        source.substr(0, source.rfind("/bench/")) + "/tests/integration/bluez_standin.py";
    std::string python = standInPython();
    char dir[] = "/tmp/bridge-bench-XXXXXX";
    // The interpreter is checked first, so a skip for that leaves no directory behind. mkdtemp
    // writes the final name into dir, which is why dir is an array.
    if (python.empty() || !::mkdtemp(dir)) {
        state.SkipWithError("no python3 with dbus and gi, or no temporary directory");
        return;
    }
    const std::string conf = std::string(dir) + "/bus.conf";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // daemon reads it.
    std::ofstream(conf) << "<busconfig><listen>unix:path=" << dir
                        << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow user=\"*\"/><allow own=\"org.bluez\"/>"
                           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                           "</policy></busconfig>\n";
    {
        // --nofork keeps the daemon in the process Child knows, so that SIGTERM reaches it; the
        // scope ends it before the files are removed.
        Child daemon(
            {"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + conf, "--print-address"},
            true);
        std::string address = daemon.lineStartingWith("unix:");
        if (address.empty()) {
            state.SkipWithError("no dbus-daemon");
        } else {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
            Child bluez({python, standIn}, false);
            ble::Adapter adapter("hci0");
            ble::Characteristic measurement;
            if (bluez.lineStartingWith("ready").empty() || !adapter.enable() ||
                !adapter.addService(ble::Service{
                    ble::Uuid::fromShort(0x1818),
                    {{&measurement, ble::Uuid::fromShort(0x2A63), {}, ble::permissionNotify}}})) {
                state.SkipWithError("the BlueZ stand-in did not take the service");
            } else {
                runEvents(state, [&](std::span<const std::uint8_t> value) {
                    return measurement.write(value);
                });
            }
        }
    }
    ::unlink(conf.c_str());
    ::unlink((std::string(dir) + "/bus").c_str());
    ::rmdir(dir);
}
BENCHMARK(BM_NotifierEventOnPrivateBus)->Arg(1000)->UseRealTime();

}  // namespace
