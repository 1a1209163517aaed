#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/option.h"
#include "common/result.h"

namespace cli {

// What the parser made of a command line: the value of every option of the
// table (its default unless given; the last occurrence wins) and the ordinary
// arguments in their order.
class ParsedOptions {
  public:
    const std::string& text(std::string_view name) const;
    bool isOn(std::string_view name) const { return text(name) == "true"; }
    bool given(std::string_view name) const;

    const std::vector<std::string>& positionals() const { return positionals_; }
    // Index into positionals() of the first argument after "--", or -1.
    int dashAt() const { return dashAt_; }

  private:
    friend class Parser;
    std::map<std::string, std::string, std::less<>> values_;
    std::map<std::string, bool, std::less<>> given_;
    std::vector<std::string> positionals_;
    int dashAt_ = -1;
};

// "1", "t", "T", "TRUE", "true", "True" and the six false forms; anything
// else is not a switch value.
common::Result<bool> parseSwitchValue(std::string_view value);

// Parses args (without the program name) against table. The errors are the
// command-line errors the user sees after "Error: ".
common::Result<ParsedOptions> parseOptions(const OptionTable& table,
                                           const std::vector<std::string>& args);

// The first ordinary argument, skipping options and their values the way
// parseOptions reads them (stops at "--" and at the first malformed option);
// -1 when there is none.
int firstPositionalIndex(const OptionTable& table, const std::vector<std::string>& args);

}  // namespace cli
