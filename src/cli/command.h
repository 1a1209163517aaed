#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/option.h"
#include "cli/parser.h"
#include "common/result.h"

namespace cli {

// Where a command's texts go: each call hands over one whole text.
using Output = std::function<void(std::string_view text)>;

// A program with a single command. The parser layer adds the help and
// version switches, the `completion` command and the hidden `__complete`
// request command itself.
struct Command {
    std::string name;         // shown in help and usage, whatever argv[0] says
    std::string summary;      // one line; not shown by help
    std::string description;  // shown at the top of help
    std::string version;      // the text after "<name> version "
    OptionTable options;      // the command's own options
    std::function<common::Status(const ParsedOptions&)> run;
};

// The command's options plus the help and version switches.
OptionTable fullOptions(const Command& command);

std::string usageText(const Command& command);
std::string helpText(const Command& command);
std::string versionLine(const Command& command);

// Processes args (without the program name): writes help, version, a
// completion script or a completion answer to out, or calls run. A parse
// error or an error from run goes to err as "Error: <text>", the usage and
// an empty line. Returns the exit status: 0, or 1 for an error.
int execute(const Command& command, const std::vector<std::string>& args, const Output& out,
            const Output& err);

}  // namespace cli
