/*
 * Decides what one invocation does. execute answers completion requests and the completion command
 * first, then parses the options; after that help wins over version, and version over run. The
 * text functions and the parser both take their options from fullOptions, so the usage lists the
 * switches that parsing accepts.
 */
#include "cli/command.h"

#include "cli/completion.h"
#include "cli/help.h"

namespace cli {

OptionTable fullOptions(const Command& command) {
    OptionTable table = command.options;
    table.push_back(switchOption("help", 'h', "help for " + command.name));
    table.push_back(switchOption("version", 'v', "version for " + command.name));
    return table;
}

std::string usageText(const Command& command) {
    return cli::usageText(command.name + " [flags]", fullOptions(command));
}

std::string helpText(const Command& command) {
    return command.description + "\n\n" + usageText(command);
}

std::string versionLine(const Command& command) {
    return command.name + " version " + command.version + "\n";
}

int execute(const Command& command, const std::vector<std::string>& args, const Output& out,
            const Output& err) {
    // Must stay ahead of any parsing: the words after the request are a command line still being
    // typed, which parseOptions could refuse.
    if (!args.empty() && (args[0] == completeRequest || args[0] == completeRequestNoDesc)) {
        std::vector<std::string> words(args.begin() + 1, args.end());
        out(answerCompletion(command, words, args[0] == completeRequest));
        return 0;
    }
    OptionTable table = fullOptions(command);
    int first = firstPositionalIndex(table, args);
    if (first >= 0 && args[static_cast<std::size_t>(first)] == "completion") {
        std::vector<std::string> rest = args;
        // Removes just the word itself, so what stood before it is kept: {"-h", "completion",
        // "bash"} becomes {"-h", "bash"}.
        rest.erase(rest.begin() + first);
        return executeCompletionCommand(command, rest, out, err);
    }

    auto fail = [&](const common::Error& error) {
        err("Error: " + error.text() + "\n" + usageText(command) + "\n");
        return 1;
    };
    common::Result<ParsedOptions> parsed = parseOptions(table, args);
    if (!parsed) {
        return fail(parsed.error());
    }
    if (parsed->isOn("help")) {
        out(helpText(command));
        return 0;
    }
    if (parsed->isOn("version")) {
        out(versionLine(command));
        return 0;
    }
    // An empty run is allowed and counts as success.
    if (command.run) {
        common::Status status = command.run(*parsed);
        if (!status) {
            return fail(status.error());
        }
    }
    return 0;
}

}  // namespace cli
