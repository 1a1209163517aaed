#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/usb/driver.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> threadIds() {
    std::set<std::string> ids;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        ids.insert(entry.path().filename().string());
    }
    return ids;
}

// True once every thread is one of before. A joined thread leaves /proc a
// moment after the join returns.
bool onlyThreadsOf(const std::set<std::string>& before) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        auto now = threadIds();
        if (std::includes(before.begin(), before.end(), now.begin(), now.end())) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
}

bool isUsbOpenError(const std::string& text) {
    return text == "device not found" || text.rfind("libusb: ", 0) == 0;
}

TEST(SystemLibusb, OpeningAMissingStickFailsCleanly) {
    // A sanitizer starts a thread of its own with the first thread made.
    std::thread([] {}).join();
    const auto before = threadIds();
    auto driver = usb::GetDevice(0x0fcf, 0x1008);
    if (driver) {
        driver->Close();
        GTEST_SKIP() << "an ANT stick is attached to this machine";
    }
    EXPECT_TRUE(isUsbOpenError(driver.error().text())) << driver.error().text();
    // The event thread is gone again (and, under ASan, nothing leaked).
    EXPECT_TRUE(onlyThreadsOf(before)) << threadIds().size() << " threads";
}

struct Outcome {
    bool finished = false;
    int status = 0;
    std::string err;
};

// Runs the program with env, its stderr captured, killed after limit.
Outcome run(const std::string& program, std::vector<std::string> env, std::chrono::seconds limit) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return {};
    }
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(pipeFds[1], 2);
        execve(program.c_str(), argv, envp.data());
        _exit(127);
    }
    ::close(pipeFds[1]);
    Outcome out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{pipeFds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        ssize_t n = read(pipeFds[0], buf, sizeof buf);
        if (n <= 0) {
            out.finished = true;
            break;
        }
        out.err.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    if (!out.finished) {
        kill(pid, SIGKILL);
    }
    waitpid(pid, &out.status, 0);
    return out;
}

TEST(SystemLibusb, BridgeWithoutAStickStopsWithStatusTwo) {
    char dirTemplate[] = "/tmp/usb_system_test.XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const fs::path dir = dirTemplate;
    {
        std::ofstream script(dir / "hciconfig");
        script << "#!/bin/sh\nexit 0\n";
    }
    fs::permissions(dir / "hciconfig", fs::perms::owner_all);
    const char* path = getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
    std::vector<std::string> env = {
        "PATH=" + dir.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string(),
        "HOME=" + dir.string(),
    };
    if (const char* asan = getenv("ASAN_OPTIONS")) {  // NOLINT(concurrency-mt-unsafe)
        env.push_back(std::string("ASAN_OPTIONS=") + asan);
    }

    Outcome out = run(BRIDGE_BINARY, env, std::chrono::seconds(60));
    fs::remove_all(dir);

    ASSERT_TRUE(out.finished) << "still running after 60 s; stderr so far:\n" << out.err;
    ASSERT_TRUE(WIFEXITED(out.status)) << "ended by signal " << WTERMSIG(out.status) << "\n"
                                       << out.err;
    EXPECT_EQ(WEXITSTATUS(out.status), 2) << out.err;
    // The Bluetooth side may stop first with its own text; a USB text, when
    // it is the one, is a whole line.
    if (out.err.find("device not found") == std::string::npos &&
        out.err.find("libusb: ") == std::string::npos) {
        std::cout << "stopped by another side: " << out.err;
    } else {
        EXPECT_TRUE(out.err.find("device not found\n") != std::string::npos ||
                    out.err.find("]\n") != std::string::npos)
            << out.err;
    }
}

}  // namespace
