/*
 * Turns command-line arguments into option values and ordinary arguments, guided by the option
 * table. run() takes one argument at a time through next_ and hands options to parseLong() or
 * parseGroup(); these move next_ on when an option's value is the following argument, so run()
 * never sees that value as an argument of its own. Both store through set(), and the first error
 * ends the parse. firstPositionalIndex() walks the arguments separately and stores nothing, so a
 * change to how options take values has to be made there too.
 */
#include "cli/parser.h"

#include "common/quote.h"

namespace cli {

namespace {

// The option as help shows it, for the switch-value error.
std::string shownName(const Option& o) {
    if (o.letter != '\0') {
        return std::string("-") + o.letter + ", --" + o.name;
    }
    return "--" + o.name;
}

}  // namespace

// The first match wins when a name occurs twice. The pointer leads into the table and holds only
// as long as the table is neither changed nor destroyed.
const Option* findLong(const OptionTable& table, std::string_view name) {
    for (const Option& o : table) {
        if (o.name == name) {
            return &o;
        }
    }
    return nullptr;
}

const Option* findLetter(const OptionTable& table, char letter) {
    // Options without a letter carry '\0', so without this test the first of them would match.
    if (letter == '\0') {
        return nullptr;
    }
    for (const Option& o : table) {
        if (o.letter == letter) {
            return &o;
        }
    }
    return nullptr;
}

const std::string& ParsedOptions::text(std::string_view name) const {
    // The method returns a reference, so an unknown name needs a string that outlives the call.
    static const std::string none;
    auto it = values_.find(name);
    return it == values_.end() ? none : it->second;
}

bool ParsedOptions::given(std::string_view name) const {
    auto it = given_.find(name);
    return it != given_.end() && it->second;
}

common::Result<bool> parseSwitchValue(std::string_view value) {
    static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (std::string_view y : yes) {
        if (value == y) {
            return true;
        }
    }
    for (std::string_view n : no) {
        if (value == n) {
            return false;
        }
    }
    return common::Error("not a true or false value");
}

// Good for one run: run() moves result_ out. The table and the arguments are held by reference and
// must outlive the parser.
class Parser {
  public:
    Parser(const OptionTable& table, const std::vector<std::string>& args)
        : table_(table), args_(args) {
        for (const Option& o : table_) {
            // Defaults enter values_ but not given_, so given() can tell a default from the same
            // value typed by the user.
            result_.values_[o.name] = o.defaultValue;
        }
    }

    common::Result<ParsedOptions> run() {
        while (next_ < args_.size()) {
            const std::string& arg = args_[next_++];
            // An empty argument and a lone "-" count as ordinary arguments.
            if (arg.size() < 2 || arg[0] != '-') {
                result_.positionals_.push_back(arg);
                continue;
            }
            if (arg == "--") {
                // next_ already points past the "--". For a -- b -c, dashAt_ becomes 1 and the
                // positionals are a, b, -c, the last taken over unparsed.
                result_.dashAt_ = static_cast<int>(result_.positionals_.size());
                result_.positionals_.insert(result_.positionals_.end(),
                                            args_.begin() + static_cast<std::ptrdiff_t>(next_),
                                            args_.end());
                break;
            }
            common::Status status = arg[1] == '-' ? parseLong(arg) : parseGroup(arg);
            if (!status) {
                return status.error();
            }
        }
        return std::move(result_);
    }

  private:
    common::Status parseLong(const std::string& arg) {
        std::string_view body = std::string_view(arg).substr(2);
        // Refuses forms such as "---x" and "--=x" before the lookup, so they are reported as bad
        // syntax and not as an unknown flag.
        if (body.empty() || body[0] == '-' || body[0] == '=') {
            return common::Error("bad flag syntax: " + common::escapeUnprintable(arg));
        }
        std::size_t eq = body.find('=');
        // Without a '=' eq is npos, and substr then takes the whole body as the name.
        std::string_view name = body.substr(0, eq);
        const Option* option = findLong(table_, name);
        if (option == nullptr) {
            return common::Error("unknown flag: --" + common::escapeUnprintable(name));
        }
        // Only the first '=' splits: --name=a=b stores "a=b", and --name= stores an empty value.
        if (eq != std::string_view::npos) {
            return set(*option, std::string(body.substr(eq + 1)));
        }
        // A switch never takes the next argument: in "--name false" the "false" becomes a
        // positional.
        if (option->kind == Option::Kind::Switch) {
            return set(*option, "true");
        }
        if (next_ < args_.size()) {
            return set(*option, args_[next_++]);  // whatever it looks like
        }
        return common::Error("flag needs an argument: " + common::escapeUnprintable(arg));
    }

    // Reads letters from left to right until one takes a value. With switches a and b and a text
    // option x, -abxfoo turns a and b on and stores "foo" for x.
    common::Status parseGroup(const std::string& arg) {
        std::string_view group = std::string_view(arg).substr(1);
        std::size_t i = 0;
        while (i < group.size()) {
            char letter = group[i];
            const Option* option = findLetter(table_, letter);
            if (option == nullptr) {
                // Measures the whole UTF-8 character, so the message does not show just the first
                // byte of a longer one.
                std::size_t size = common::firstCharSize(group.substr(i));
                return common::Error(
                    "unknown shorthand flag: " + common::quoteChar(group.substr(i, size)) +
                    " in -" + common::escapeUnprintable(group));
            }
            std::string_view rest = group.substr(i + 1);
            // The '=' is a separator only when something follows it; for a text option x, -x=v
            // stores "v" but -x= stores "=".
            if (rest.size() > 1 && rest[0] == '=') {
                return set(*option, std::string(rest.substr(1)));  // -h=false
            }
            if (option->kind == Option::Kind::Switch) {
                common::Status status = set(*option, "true");
                if (!status) {
                    return status;
                }
                ++i;
                continue;
            }
            if (!rest.empty()) {
                return set(*option, std::string(rest));  // -xvalue
            }
            if (next_ < args_.size()) {
                return set(*option, args_[next_++]);
            }
            return common::Error(
                "flag needs an argument: " + common::quoteChar(group.substr(i, 1)) + " in -" +
                common::escapeUnprintable(group));
        }
        return {};
    }

    common::Status set(const Option& option, std::string value) {
        if (option.kind == Option::Kind::Switch) {
            common::Result<bool> on = parseSwitchValue(value);
            if (!on) {
                return common::Error("invalid argument " + common::quote(value) + " for " +
                                     common::quote(shownName(option)) +
                                     " flag: " + on.error().text());
            }
            // Stores one spelling for every accepted form, because isOn() compares with "true"
            // exactly: T becomes "true", 0 becomes "false".
            value = *on ? "true" : "false";
        }
        result_.values_[option.name] = std::move(value);
        result_.given_[option.name] = true;
        return {};
    }

    const OptionTable& table_;
    const std::vector<std::string>& args_;
    std::size_t next_ = 0;
    ParsedOptions result_;
};

common::Result<ParsedOptions> parseOptions(const OptionTable& table,
                                           const std::vector<std::string>& args) {
    return Parser(table, args).run();
}

// The result counts within args, not within positionals(). Option values are skipped unchecked, so
// a bad switch value does not stop the walk.
int firstPositionalIndex(const OptionTable& table, const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') {
            return static_cast<int>(i);
        }
        if (arg == "--") {
            return -1;
        }
        if (arg[1] == '-') {
            std::string_view body = std::string_view(arg).substr(2);
            const Option* option = findLong(table, body.substr(0, body.find('=')));
            if (option == nullptr) {
                return -1;
            }
            if (option->kind == Option::Kind::Text && body.find('=') == std::string_view::npos) {
                // Steps over the value: for --name value file, i goes from 0 to 1 here and to 2 in
                // the loop, the index of file. If the value is absent, the loop simply ends.
                ++i;
            }
            continue;
        }
        std::string_view group = std::string_view(arg).substr(1);
        for (std::size_t j = 0; j < group.size(); ++j) {
            const Option* option = findLetter(table, group[j]);
            if (option == nullptr) {
                return -1;
            }
            if (option->kind == Option::Kind::Text) {
                // A text option ends the group. Letters after it are its value; if it is the last
                // letter, the value is the next argument.
                if (j + 1 == group.size()) {
                    ++i;
                }
                break;
            }
            if (j + 1 < group.size() && group[j + 1] == '=') {
                break;
            }
        }
    }
    return -1;
}

}  // namespace cli
