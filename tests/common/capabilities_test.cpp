// Giving up CAP_NET_ADMIN after the adapter reset, checked in the kernel's own
// account of the thread (/proc/thread-self/status). Each case runs in a child
// process, so the test binary keeps what it had.

#include "common/capabilities.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace {

constexpr std::uint64_t netAdminBit = std::uint64_t{1} << CAP_NET_ADMIN;

// CapInh, CapPrm, CapEff, CapBnd and CapAmb of the calling thread.
std::map<std::string, std::uint64_t> threadCapabilities() {
    std::map<std::string, std::uint64_t> sets;
    std::ifstream status("/proc/thread-self/status");
    std::string key;
    std::string value;
    while (status >> key >> value) {
        if (key.starts_with("Cap") && key.back() == ':') {
            key.pop_back();
            sets[key] = std::stoull(value, nullptr, 16);
        }
    }
    return sets;
}

bool holdsNetAdmin(const std::map<std::string, std::uint64_t>& sets, const char* set) {
    return (sets.at(set) & netAdminBit) != 0;
}

// As the service unit starts it: CAP_NET_ADMIN permitted, effective,
// inheritable and ambient (root has the first two already).
void takeNetAdminAsTheUnitGivesIt() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        std::_Exit(10);
    }
    data[0].inheritable |= static_cast<std::uint32_t>(netAdminBit);
    if (::syscall(SYS_capset, &header, data) != 0 ||
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0) {
        std::_Exit(11);
    }
}

class DropNetAdmin : public testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DropNetAdmin, LeavesItInNoSetOfTheThreadNorOfAThreadMadeAfterAndKeepsTheRest) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to hold CAP_NET_ADMIN as the service does";
    }
    EXPECT_EXIT(
        {
            takeNetAdminAsTheUnitGivesIt();
            auto before = threadCapabilities();
            if (!holdsNetAdmin(before, "CapAmb") || !holdsNetAdmin(before, "CapEff")) {
                std::_Exit(12);
            }
            if (!common::dropNetAdmin()) {
                std::_Exit(13);
            }
            auto after = threadCapabilities();
            for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
                if (holdsNetAdmin(after, set)) {
                    std::_Exit(14);
                }
            }
            // Only that one: root's others stay, and the bound is no grant.
            if ((after.at("CapEff") | netAdminBit) != before.at("CapEff")) {
                std::_Exit(15);
            }
            bool laterThreadHolds = true;
            std::thread([&] {
                laterThreadHolds = holdsNetAdmin(threadCapabilities(), "CapEff");
            }).join();
            std::_Exit(laterThreadHolds ? 16 : 0);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(DropNetAdmin, SucceedsForAThreadThatNeverHeldIt) {
    EXPECT_EXIT(
        {
            common::dropThreadCapabilities();
            auto none = threadCapabilities();
            if (none.at("CapEff") != 0 || none.at("CapPrm") != 0) {
                std::_Exit(20);
            }
            std::_Exit(common::dropNetAdmin() ? 0 : 21);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
