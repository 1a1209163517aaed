/*
 * Checks how a tool is looked up in PATH and how running it is reported, using small shell scripts
 * written into a temporary directory. Each test builds directories that hold a file called "tool",
 * then passes a search path to the lookup directly or sets PATH for a real run. PATH and the
 * current directory belong to the whole process, so the tests that change them save the old value
 * and put it back.
 */
#include "common/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;

struct RunCase {
    const char* what;
    std::string body;
    std::string error;  // empty: success
};

// Gives each test its own temporary directory, removed afterwards with whatever the scripts left
// in it.
class Tool : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = testprogram::makeTempDir();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        // The overload with an error code does not report a failed removal by throwing, so cleanup
        // cannot fail a test.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Returns the directory and not the file, ready to be used as a PATH entry.
    std::string script(const std::string& sub, const std::string& body, mode_t mode = 0755) {
        fs::create_directories(dir_ + "/" + sub);
        std::string path = dir_ + "/" + sub + "/tool";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // and no longer open for writing before it is run.
        std::ofstream(path) << body;
        ::chmod(path.c_str(), mode);
        return dir_ + "/" + sub;
    }

    // Runs "tool" made of each case's body and checks how runTool reports it.
    void expectRunCases(const std::vector<RunCase>& cases) {
        // Copied into a string because the pointer from getenv may become invalid once setenv
        // changes the variable.
        std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        int n = 0;
        for (const RunCase& c : cases) {
            // A fresh directory for each case, set as the whole PATH, so only this case's script
            // can be found.
            std::string sub = "run" + std::to_string(n++);
            ::setenv("PATH", script(sub, c.body).c_str(), 1);
            common::Status status = common::runTool("tool", {"hci0", "up"});
            if (c.error.empty()) {
                EXPECT_TRUE(status.ok()) << c.what << ": " << status.error().text();
            } else {
                ASSERT_FALSE(status.ok()) << c.what;
                // rfind from position 0 matches only at the start: the error must begin with the
                // expected text, and what follows is free.
                EXPECT_EQ(status.error().text().rfind(c.error, 0), 0u)
                    << c.what << ": " << status.error().text();
            }
        }
        ::setenv("PATH", saved.c_str(), 1);
    }

    std::string dir_;
};

TEST_F(Tool, IsFoundInTheFirstDirectoryThatHoldsAnExecutableFile) {
    std::string plain = script("plain", "#!/bin/sh\n", 0644);
    fs::create_directories(dir_ + "/named/tool");
    std::string a = script("a", "#!/bin/sh\n");
    std::string b = script("b", "#!/bin/sh\n");
    // Entries are passed over in turn: a missing directory, a file without execute permission, a
    // directory named "tool". Then "a" wins over "b" by order.
    auto found =
        common::findInPath("tool", dir_ + "/none:" + plain + ":" + dir_ + "/named:" + a + ":" + b);
    ASSERT_TRUE(found.ok()) << found.error().text();
    EXPECT_EQ(*found, a + "/tool");
}

TEST_F(Tool, FoundThroughARelativeEntryIsNeverRun) {
    script("cwd", "#!/bin/sh\n");
    script("cwd/sub", "#!/bin/sh\n");
    std::string abs = script("abs", "#!/bin/sh\n");
    std::string cwd = fs::current_path();
    // Relative entries resolve against this directory, which holds a tool of its own, as does its
    // "sub".
    fs::current_path(dir_ + "/cwd");
    struct Case {
        std::string path;
        std::string error;
    };
    // An empty entry, leading or trailing, counts as the current directory. A match there ends the
    // search with an error even when an absolute entry further on holds the tool. A wholly empty
    // path has no entries at all, so nothing is found.
    const Case cases[] = {
        {".:" + abs, "\"tool\" found as \"./tool\" relative to the current directory, not run"},
        {":" + abs, "\"tool\" found as \"./tool\" relative to the current directory, not run"},
        {abs + "/..:", "\"tool\" found as \"./tool\" relative to the current directory, not run"},
        {"sub:" + abs, "\"tool\" found as \"sub/tool\" relative to the current directory, not run"},
        {"", "\"tool\" not found in PATH"},
        {dir_ + "/none", "\"tool\" not found in PATH"},
    };
    for (const Case& c : cases) {
        auto found = common::findInPath("tool", c.path);
        ASSERT_FALSE(found.ok()) << c.path << " -> " << *found;
        EXPECT_EQ(found.error().text(), c.error) << c.path;
    }
    // A relative entry without the tool is no obstacle; the search goes on to the absolute one.
    EXPECT_TRUE(common::findInPath("tool", "nothing-here:" + abs).ok());
    fs::current_path(cwd);
}

TEST_F(Tool, RunReportsHowTheChildEnded) {
    const std::vector<RunCase> cases = {
        {"success", "#!/bin/sh\nexit 0\n", ""},
        {"exit status", "#!/bin/sh\nexit 7\n", "exit status 7"},
        {"signal", "#!/bin/sh\nkill -TERM $$\n", "signal: Terminated (15)"},
    };
    expectRunCases(cases);
}

TEST_F(Tool, RunReportsAProgramThatCannotStart) {
    if (BRIDGE_EMULATED) {
        // qemu-user runs posix_spawn's vfork as a plain fork, so the failed exec
        // in the child never reaches the parent: it sees exit status 127.
        GTEST_SKIP() << "under qemu-user a failed exec in posix_spawn is not reported";
    }
    // Neither file can be executed: one has no "#!" line, the other names an interpreter that does
    // not exist. The failure must show as a start error, not as an exit status.
    const std::vector<RunCase> cases = {
        {"not startable", "no interpreter line\n", "cannot start "},
        {"bad interpreter", "#!/nonexistent/sh\n", "cannot start "},
    };
    expectRunCases(cases);
}

TEST_F(Tool, RunPassesArgumentsAndEnvironmentWithStandardStreamsOnTheNullDevice) {
    std::string out = dir_ + "/seen";
    // The script looks at its own descriptors through /proc. "$$" stays the main shell's process
    // id inside "$(...)", where descriptor 1 would otherwise be the substitution's pipe. printf
    // repeats its format for each argument, giving one "|" after every field, and the result goes
    // to a file because standard output is discarded.
    std::string bin = script("bin",
                             "#!/bin/sh\n"
                             "in=$(readlink /proc/$$/fd/0)\n"
                             "out=$(readlink /proc/$$/fd/1)\n"
                             "err=$(readlink /proc/$$/fd/2)\n"
                             "printf '%s|' \"$0\" \"$@\" \"$MARK\" \"$in\" \"$out\" \"$err\" > "
                             "\"$SEEN\"\n");
    // The system directories join PATH for this run because the script needs readlink.
    std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("SEEN", out.c_str(), 1);
    ::setenv("MARK", "kept", 1);
    // PATH is put back before the assertion below, which would leave the function on failure.
    common::Status status = common::runTool("tool", {"hci0", "down"});
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(status.ok()) << status.error().text();
    std::ifstream in(out);
    std::stringstream seen;
    seen << in.rdbuf();
    EXPECT_EQ(seen.str(), bin + "/tool|hci0|down|kept|/dev/null|/dev/null|/dev/null|");
}

}  // namespace
