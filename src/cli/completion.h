#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace cli {

// The request command a completion script runs:
//   <program> __complete <words before the cursor...> <word under the cursor>
// (__completeNoDesc leaves the descriptions out). The answer on standard
// output is one candidate per line, "<candidate>" or "<candidate>\t<description>",
// then one line ":<directive>" with the sum of the completionDirective bits.
inline constexpr std::string_view completeRequest = "__complete";
inline constexpr std::string_view completeRequestNoDesc = "__completeNoDesc";

enum completionDirective : unsigned {
    completionError = 1,    // offer nothing at all
    completionNoSpace = 2,  // do not add a blank after the candidate
    completionNoFiles = 4,  // do not fall back to file names
};

std::string answerCompletion(const Command& command, const std::vector<std::string>& words,
                             bool descriptions);

// The shells a script is written for.
const std::vector<std::string>& completionShells();

// The script that makes shell complete command.name; nullopt for an unknown shell.
std::optional<std::string> completionScript(const Command& command, std::string_view shell,
                                            bool descriptions);

// Handles "completion [shell] [--no-descriptions] [-h]"; args are the
// arguments without the word "completion". Returns the exit status.
int executeCompletionCommand(const Command& command, const std::vector<std::string>& args,
                             const Output& out, const Output& err);

}  // namespace cli
