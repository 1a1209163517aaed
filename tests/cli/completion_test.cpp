/*
 * Checks shell completion at two levels. answerCompletion is called directly with the words typed
 * so far, and its candidate list is compared as text. cli::execute is then run with whole argument
 * lists, through runCompletion or directly, to see when the completion command and the hidden
 * requests are recognised and what goes to output, errors and exit status. Both work on the small
 * command built by command().
 */
#include "cli/completion.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>

#include "support/param_name.h"

namespace {

cli::Command command() {
    cli::Command cmd;
    cmd.name = "kolvarin";
    cmd.description = "d";
    cmd.version = "v";
    // One option for each way a value can be completed: a default, nothing to offer, and a
    // suggested value without a default. The help and version options in the expected answers are
    // not declared here; the library adds them.
    cmd.options = {
        cli::textOption("vendor", "0x0fcf", "USB vendor ID"),
        cli::textOption("device", "", "ANT+ device number"),
        cli::textOption("hr", "", "strap", {"any"}),
    };
    return cmd;
}

struct Query {
    // Holds spaces, so it goes through describedName before it can serve as part of a test name.
    const char* what;
    // The words after the program's name, the last being the one under the cursor. An empty last
    // word means a new word has been started; no words at all gives the same answer as that.
    std::vector<std::string> words;
    std::string answer;
};

void PrintTo(const Query& q, std::ostream* os) {
    *os << q.what;
}

// Instantiated under "Cases/", which keeps it apart from the plain TEST below with the same suite
// name.
class AnswerCompletion : public testing::TestWithParam<Query> {};

TEST_P(AnswerCompletion, OffersTheseCandidates) {
    EXPECT_EQ(cli::answerCompletion(command(), GetParam().words, true), GetParam().answer);
}

// After an equals sign the candidate repeats the option, as in --hr=any, because it stands for the
// whole word; a value in a word of its own is offered bare. A tab parts a candidate from its
// description, and the closing :4 line is there even when nothing is offered.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerCompletion,
    testing::Values(
        Query{"long prefix",
              {"--ve"},
              "--vendor\tUSB vendor ID\n--version\tversion for kolvarin\n:4\n"},
        Query{"double hyphen lists long forms only",
              {"--"},
              "--vendor\tUSB vendor ID\n--device\tANT+ device number\n--hr\tstrap\n"
              "--help\thelp for kolvarin\n--version\tversion for kolvarin\n:4\n"},
        Query{"letter", {"-v"}, "-v\tversion for kolvarin\n:4\n"},
        Query{"value after equals", {"--vendor="}, "--vendor=0x0fcf\tdefault\n:4\n"},
        Query{"value in the next word", {"--vendor", ""}, "0x0fcf\tdefault\n:4\n"},
        Query{"no value to offer", {"--device", ""}, ":4\n"},
        Query{"a value it suggests", {"--hr", ""}, "any\n:4\n"},
        Query{"a value it suggests after equals", {"--hr=a"}, "--hr=any\n:4\n"},
        Query{"a suggested value that does not match", {"--hr", "1"}, ":4\n"},
        Query{"value that does not match", {"--vendor=9"}, ":4\n"},
        Query{"unknown option", {"--nothing="}, ":4\n"},
        Query{"first ordinary word",
              {""},
              "completion\tGenerate the autocompletion script for the specified shell\n:4\n"},
        Query{"after an ordinary word", {"x", ""}, ":4\n"},
        Query{"after the double hyphen", {"--", "-"}, ":4\n"},
        Query{"no words at all",
              {},
              "completion\tGenerate the autocompletion script for the specified shell\n:4\n"},
        Query{"shells",
              {"completion", "f"},
              "fish\tGenerate the autocompletion script for fish\n:4\n"},
        Query{"options of a shell",
              {"completion", "zsh", "--n"},
              "--no-descriptions\tdisable completion descriptions\n:4\n"},
        Query{"nothing after the shell", {"completion", "zsh", ""}, ":4\n"}),
    [](const auto& p) { return testsupport::describedName(p.param.what); });

TEST(AnswerCompletion, LeavesDescriptionsOutWhenAskedTo) {
    EXPECT_EQ(cli::answerCompletion(command(), {"--ve"}, false), "--vendor\n--version\n:4\n");
}

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the arguments on a fresh command and gathers both streams by appending, so text delivered
// in several pieces is kept whole.
Outcome runCompletion(std::vector<std::string> args) {
    Outcome outcome{0, "", ""};
    outcome.status = cli::execute(
        command(), args, [&](std::string_view t) { outcome.out += t; },
        [&](std::string_view t) { outcome.err += t; });
    return outcome;
}

TEST(CompletionCommand, WritesAScriptForEveryShellThatAsksTheRequestCommand) {
    for (const std::string& shell : cli::completionShells()) {
        Outcome withDesc = runCompletion({"completion", shell});
        EXPECT_EQ(withDesc.status, 0) << shell;
        EXPECT_EQ(withDesc.err, "") << shell;
        // The surrounding spaces matter: they make this match the request __complete as a whole
        // word and not as the beginning of __completeNoDesc, which the plain script must use
        // instead.
        EXPECT_NE(withDesc.out.find(" __complete "), std::string::npos) << shell;

        Outcome plain = runCompletion({"completion", shell, "--no-descriptions"});
        EXPECT_EQ(plain.status, 0) << shell;
        EXPECT_NE(plain.out.find(" __completeNoDesc "), std::string::npos) << shell;
        EXPECT_EQ(plain.out.find(" __complete "), std::string::npos) << shell;
    }
}

TEST(CompletionCommand, IsFoundAfterOptionsButNotAfterTheDoubleHyphen) {
    // The unknown flag shows that completion was found past the option: its bash command does not
    // know --version. Had it not been found, the version would have been printed.
    EXPECT_NE(runCompletion({"--version", "completion", "bash"}).err.find("unknown flag"),
              std::string::npos);
    cli::Command cmd = command();
    bool ran = false;
    // Given a body just to observe that, after the double hyphen, completion is an ordinary word
    // and the program itself runs.
    cmd.run = [&](const cli::ParsedOptions&) {
        ran = true;
        return common::Status();
    };
    std::string out, err;
    EXPECT_EQ(cli::execute(
                  cmd, {"--", "completion", "bash"}, [&](std::string_view t) { out += t; },
                  [&](std::string_view t) { err += t; }),
              0);
    EXPECT_TRUE(ran);
    EXPECT_EQ(out, "");
}

// A missing shell counts as a request for help, so it ends with status 0 and the usage text on the
// normal output rather than among the errors.
TEST(CompletionCommand, ExplainsItselfWithoutAShell) {
    Outcome r = runCompletion({"completion"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage:\n  kolvarin completion [shell]\n"), std::string::npos);
    EXPECT_NE(runCompletion({"completion", "fish", "--help"})
                  .out.find("kolvarin completion fish | source"),
              std::string::npos);
}

TEST(CompletionCommand, RejectsAnUnknownShellOrOption) {
    Outcome shell = runCompletion({"completion", "tcsh"});
    EXPECT_EQ(shell.status, 1);
    EXPECT_EQ(shell.out, "");
    // rfind with position 0 can match only at the very start, so this tests for a prefix without
    // searching the rest of the usage text.
    EXPECT_EQ(
        shell.err.rfind("Error: unknown shell \"tcsh\" for \"kolvarin completion\"\nUsage:\n", 0),
        0u)
        << shell.err;

    // --vendor belongs to the main command, not to the shell's own command, so it is refused
    // there. The message names the option without its value.
    Outcome option = runCompletion({"completion", "bash", "--vendor=1"});
    EXPECT_EQ(option.status, 1);
    EXPECT_EQ(option.err.rfind(
                  "Error: unknown flag: --vendor\nUsage:\n  kolvarin completion bash [flags]\n", 0),
              0u)
        << option.err;
}

TEST(CompleteRequest, IsAnsweredOnlyInFirstPosition) {
    Outcome r = runCompletion({"__completeNoDesc", "--ve"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "--vendor\n--version\n:4\n");
    // With an option in front, __complete is no longer a request and --version takes effect.
    EXPECT_EQ(runCompletion({"--version", "__complete", "x"}).out, "kolvarin version v\n");
}

}  // namespace
