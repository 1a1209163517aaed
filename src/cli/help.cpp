/*
 * Builds a command's help text from its option table. The options that are not hidden are sorted
 * through pointers into the table, so the caller's order stays untouched. A first pass builds the
 * left parts and finds the widest; only then can the second pass place the descriptions.
 */
#include "cli/help.h"

#include <algorithm>
#include <vector>

#include "common/quote.h"

namespace cli {

std::string optionLines(const OptionTable& table) {
    std::vector<const Option*> shown;
    for (const Option& o : table) {
        if (!o.hidden) {
            shown.push_back(&o);
        }
    }
    std::sort(shown.begin(), shown.end(),
              [](const Option* a, const Option* b) { return a->name < b->name; });

    std::vector<std::string> left;
    std::size_t widest = 0;
    for (const Option* o : shown) {
        std::string part = o->letter != '\0' ? std::string("  -") + o->letter + ", --" + o->name
                                             : "      --" + o->name;
        if (o->kind == Option::Kind::Text) {
            part += " string";
        }
        widest = std::max(widest, part.size());
        left.push_back(std::move(part));
    }

    std::string out;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const Option& o = *shown[i];
        out += left[i];
        // Widths are counted in bytes. With "  -h, --help" (12) and "      --name string" (19),
        // the first gets 19 - 12 + 3 = 10 blanks and the second 3.
        out.append(widest - left[i].size() + 3, ' ');
        out += o.description;
        if (o.kind == Option::Kind::Text && !o.defaultValue.empty()) {
            out += " (default " + common::quote(o.defaultValue) + ")";
        }
        out += '\n';
    }
    return out;
}

std::string usageText(std::string_view usageLine, const OptionTable& table) {
    std::string out = "Usage:\n  ";
    out += usageLine;
    out += "\n\nFlags:\n";
    out += optionLines(table);
    return out;
}

}  // namespace cli
