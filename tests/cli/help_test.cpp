/*
 * Compares the generated help and version texts character by character, so blanks, order and line
 * ends are part of what is checked.
 */
#include "cli/help.h"

#include <gtest/gtest.h>

#include "cli/command.h"

namespace {

// The widest left part has 33 characters, so all descriptions begin after 36. Options without a
// letter are indented by the six characters that "  -z, " takes up. An empty default is not
// mentioned, and the option whose last field is true is left out altogether.
TEST(OptionLines, SortsByNameAndAlignsDescriptionsThreeBlanksAfterTheWidestLeftPart) {
    cli::OptionTable table = {
        cli::switchOption("zeta", 'z', "last"),
        cli::textOption("a-rather-long-name", "", "long"),
        cli::textOption("beta", "x y", "with default"),
        cli::Option{"secret", '\0', cli::Option::Kind::Text, "", "hidden", true},
    };
    EXPECT_EQ(cli::optionLines(table),
              "      --a-rather-long-name string   long\n"
              "      --beta string                 with default (default \"x y\")\n"
              "  -z, --zeta                        last\n");
}

// The default contains a quote, a backslash and a line break. Each is escaped, so the entry stays
// on one line.
TEST(OptionLines, QuotesDefaultsThatNeedEscapes) {
    cli::OptionTable table = {cli::textOption("path", "a\"b\\c\n", "where")};
    EXPECT_EQ(cli::optionLines(table),
              "      --path string   where (default \"a\\\"b\\\\c\\n\")\n");
}

TEST(Command, HelpIsDescriptionEmptyLineAndUsageWithTheAddedSwitches) {
    cli::Command cmd;
    cmd.name = "tool";
    cmd.description = "Line one.\nLine two.";
    cmd.version = "1 (built now)";
    cmd.options = {cli::textOption("level", "3", "how much")};
    EXPECT_EQ(cli::helpText(cmd),
              "Line one.\nLine two.\n\n"
              "Usage:\n"
              "  tool [flags]\n"
              "\n"
              "Flags:\n"
              "  -h, --help           help for tool\n"
              "      --level string   how much (default \"3\")\n"
              "  -v, --version        version for tool\n");
    EXPECT_EQ(cli::versionLine(cmd), "tool version 1 (built now)\n");
}

}  // namespace
