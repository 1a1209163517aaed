#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cli {

// One entry of a command's option table. The same table drives parsing, the
// help text and shell completion.
struct Option {
    enum class Kind {
        Text,    // takes a value: --name=value or --name value
        Switch,  // on when named; also --name=true / --name=false
    };

    std::string name;    // long form, without the two hyphens
    char letter = '\0';  // one-letter form, '\0' for none
    Kind kind = Kind::Text;
    std::string defaultValue;  // a switch defaults to "false"
    std::string description;
    bool hidden = false;                     // left out of help and completion
    std::vector<std::string> suggestions{};  // values completion offers besides the default
};

using OptionTable = std::vector<Option>;

// The entry with this long name, or nullptr.
const Option* findLong(const OptionTable& table, std::string_view name);
// The entry with this one-letter form, or nullptr (also for '\0').
const Option* findLetter(const OptionTable& table, char letter);

inline Option textOption(std::string name, std::string defaultValue, std::string description,
                         std::vector<std::string> suggestions = {}) {
    return Option{std::move(name),        '\0',  Option::Kind::Text,    std::move(defaultValue),
                  std::move(description), false, std::move(suggestions)};
}

inline Option switchOption(std::string name, char letter, std::string description) {
    return Option{std::move(name), letter, Option::Kind::Switch, "false", std::move(description),
                  false,           {}};
}

}  // namespace cli
