// The completion scripts of the built bridge, sourced in real shells.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/process.h"
#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;

// Loads a script in an interactive zsh on a pseudo-terminal, replaces
// compadd by a version that also records what it adds, presses Tab after the
// given line and prints what was recorded.
const char* zshInit = R"(PS1= PROMPT= RPROMPT=
autoload -Uz compinit && compinit -u -D
source "$CAPTURE_SCRIPT"
compadd() {
    if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then
        builtin compadd "$@"
        return
    fi
    local -a hits
    builtin compadd -O hits "$@"
    (( $#hits )) && print -rl -- $hits >> "$CAPTURE_FILE"
    builtin compadd "$@"
}
capture-done() { print -r -- '<done>' }
comppostfuncs=(capture-done)
bindkey '^I' complete-word
print -r -- '<ready>'
)";

// Takes the init file as $1 and the line to complete as $2. Waiting for <ready> keeps the keys
// from arriving before the completion is set up. The line is sent with -n and a tab, without a
// newline, so it is completed but not run. Exit codes 3, 4 and 5 tell whether the module, the
// set-up or the completion failed.
const char* zshHarness = R"(zmodload zsh/zpty || exit 3
zpty z zsh -f -i
zpty -w z "source ${(q)1}"
zpty -r z junk '*<ready>*' || exit 4
zpty -w -n z "$2"$'\t'
zpty -r z junk '*<done>*' || exit 5
zpty -d z
)";

// Each test writes a completion script with the built program, loads it in the real shell and
// compares what the shell offers. A shell that is not installed skips its test.
class ShellCompletion : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = testprogram::makeTempDir();
        ASSERT_FALSE(dir_.empty());
        fs::create_directories(dir_ + "/bin");
        // The link gives the built program the command name that the completions are registered
        // for and that the tested lines begin with.
        fs::create_symlink(BRIDGE_BINARY, dir_ + "/bin/kolvarin");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The shell's path, or empty when it is not installed.
    static std::string shell(const std::string& name) {
        // Searches the PATH of the test process, not the one from env(), so a shell outside
        // /usr/bin and /bin is found too.
        const char* path = std::getenv("PATH");
        auto found = common::findInPath(name, path != nullptr ? path : "/usr/bin:/bin");
        return found.ok() ? *found : std::string();
    }

    // bin/ comes first, so kolvarin means the program under test. The home and XDG directories lie
    // in the temporary directory, which keeps the user's own shell settings out.
    std::vector<std::string> env() const {
        return {"PATH=" + dir_ + "/bin:/usr/bin:/bin", "HOME=" + dir_, "TERM=dumb",
                "XDG_CONFIG_HOME=" + dir_ + "/config", "XDG_DATA_HOME=" + dir_ + "/data"};
    }

    // Writes `kolvarin completion <args>` to a file and gives its path.
    std::string script(const std::vector<std::string>& args) {
        std::vector<std::string> full = {"completion"};
        full.insert(full.end(), args.begin(), args.end());
        testprogram::Outcome r = testprogram::run(BRIDGE_BINARY, full, env());
        // EXPECT and not ASSERT, since the fatal form cannot be used in a function that returns a
        // value.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Counted up before use, giving script-1, script-2 and so on, so no script overwrites an
        // earlier one of the same test.
        std::string path = dir_ + "/script-" + std::to_string(++scripts_);
        std::ofstream(path) << r.out;
        return path;
    }

    std::string write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    std::string dir_;
    int scripts_ = 0;
};

TEST_F(ShellCompletion, BashOffersTheMatchingOptions) {
    std::string bash = shell("bash");
    if (bash.empty()) {
        GTEST_SKIP() << "bash is not installed";
    }
    // words is pasted between the brackets of COMP_WORDS=( ), so the shell parses it and ''
    // becomes an empty word. cword counts from 0 with kolvarin as word 0: in "kolvarin --vendor =
    // 0x" the word 0x is number 3.
    struct Case {
        std::vector<std::string> args;
        std::string words;
        int cword;
        std::string reply;
    };
    // Descriptions appear only where several options match. A single match such as --version comes
    // bare, because bash would put the whole reply into the command line.
    const Case cases[] = {
        {{"bash", "--no-descriptions"}, "kolvarin --ve", 1, "--vendor\n--version\n"},
        {{"bash"},
         "kolvarin --ve",
         1,
         "--vendor  (USB vendor ID (hex, e.g. 0x0fcf))\n--version  (version for kolvarin)\n"},
        {{"bash"}, "kolvarin --vers", 1, "--version\n"},
        // bash splits --vendor=0x at the equals sign and replaces only what follows.
        {{"bash"}, "kolvarin --vendor = 0x", 3, "0x0fcf\n"},
        {{"bash"}, "kolvarin --product ''", 2, "0x1008\n"},
        {{"bash"}, "kolvarin completion f", 2, "fish\n"},
    };
    for (const Case& c : cases) {
        std::string path = script(c.args);
        // After -c and its command, "bash" becomes $0 and the script path $1. The steps are joined
        // by &&, so a script that fails to load or registers nothing for kolvarin shows up in the
        // exit code.
        testprogram::Outcome r =
            testprogram::run(bash,
                             {"--norc", "--noprofile", "-c",
                              "source \"$1\" && complete -p kolvarin >/dev/null && COMP_WORDS=(" +
                                  c.words + ") && COMP_CWORD=" + std::to_string(c.cword) +
                                  " && __kolvarin_complete && printf '%s\\n' \"${COMPREPLY[@]}\"",
                              "bash", path},
                             env());
        EXPECT_EQ(r.exitCode, 0) << c.words << "\n" << r.err;
        EXPECT_EQ(r.out, c.reply) << c.words;
    }
}

TEST_F(ShellCompletion, ZshOffersTheMatchingOptions) {
    std::string zsh = shell("zsh");
    if (zsh.empty()) {
        GTEST_SKIP() << "zsh is not installed";
    }
    std::string init = write("init.zsh", zshInit);
    std::string harness = write("harness.zsh", zshHarness);
    struct Case {
        std::vector<std::string> args;
        std::string line;
        std::string offered;
    };
    // What is recorded are the words to insert, so the lists with and without descriptions look
    // the same. Unlike bash, zsh completes --vendor= as one word and the value comes with the
    // option in front.
    const Case cases[] = {
        {{"zsh"}, "kolvarin --ve", "--vendor\n--version\n"},
        {{"zsh", "--no-descriptions"}, "kolvarin --ve", "--vendor\n--version\n"},
        {{"zsh"}, "kolvarin --vendor=", "--vendor=0x0fcf\n"},
        {{"zsh"}, "kolvarin completion ", "bash\nfish\npowershell\nzsh\n"},
    };
    for (const Case& c : cases) {
        std::string capture = dir_ + "/captured";
        // The replaced compadd appends to this file, so the words of the previous case must go
        // first.
        fs::remove(capture);
        std::vector<std::string> e = env();
        e.push_back("CAPTURE_SCRIPT=" + script(c.args));
        e.push_back("CAPTURE_FILE=" + capture);
        testprogram::Outcome r = testprogram::run(zsh, {"-f", harness, init, c.line}, e);
        ASSERT_FALSE(r.timedOut) << c.line;
        EXPECT_EQ(r.exitCode, 0) << c.line << "\n" << r.out << r.err;
        std::ifstream in(capture);
        // The extra brackets keep this from being read as a function declaration. If nothing was
        // offered the file is missing and the text is empty.
        std::string offered((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(offered, c.offered) << c.line;
    }
}

TEST_F(ShellCompletion, FishOffersTheMatchingOptions) {
    std::string fish = shell("fish");
    if (fish.empty()) {
        GTEST_SKIP() << "fish is not installed";
    }
    struct Case {
        std::vector<std::string> args;
        std::string line;
        std::string offered;
    };
    // A tab separates the word from its description. The trailing space in "--vendor " starts a
    // new word, so the value is completed and not the option.
    const Case cases[] = {
        {{"fish"},
         "kolvarin --ve",
         "--vendor\tUSB vendor ID (hex, e.g. 0x0fcf)\n--version\tversion for kolvarin\n"},
        {{"fish", "--no-descriptions"}, "kolvarin --ve", "--vendor\n--version\n"},
        {{"fish", "--no-descriptions"}, "kolvarin --vendor ", "0x0fcf\n"},
        {{"fish", "--no-descriptions"}, "kolvarin completion ", "bash\nfish\npowershell\nzsh\n"},
    };
    for (const Case& c : cases) {
        // fish counts $argv from 1: the script, then the line. "and" asks for completions only if
        // the script loaded without an error.
        testprogram::Outcome r =
            testprogram::run(fish,
                             {"--no-config", "-c", "source $argv[1]; and complete -C $argv[2]",
                              script(c.args), c.line},
                             env());
        EXPECT_EQ(r.exitCode, 0) << c.line << "\n" << r.err;
        EXPECT_EQ(r.out, c.offered) << c.line;
    }
}

TEST_F(ShellCompletion, PowershellRegistersACompleterForKolvarin) {
    std::string pwsh = shell("pwsh");
    if (pwsh.empty()) {
        GTEST_SKIP() << "pwsh (PowerShell) is not installed";
    }
    std::string path = script({"powershell"});
    // The leading dot runs the script in the same session, so the completer it registers is there
    // for TabExpansion2, which gives the matches without a terminal.
    testprogram::Outcome r = testprogram::run(
        pwsh,
        {"-NoProfile", "-NonInteractive", "-Command",
         ". '" + path +
             "'; (TabExpansion2 -inputScript 'kolvarin --ve' -cursorColumn 11).CompletionMatches | "
             "ForEach-Object { $_.CompletionText }"},
        env());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "--vendor\n--version\n");
}

}  // namespace
