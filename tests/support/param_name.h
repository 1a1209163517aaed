#pragma once

#include <string>
#include <string_view>
#include <vector>

// Names of the cases of parameterised tests, which gtest takes only of
// A-Z, a-z, 0-9 and _: short and stable in the test list.
namespace testsupport {

inline bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A case described in words, "long prefix" as "LongPrefix".
inline std::string describedName(std::string_view words) {
    std::string name;
    bool startOfWord = true;
    for (char c : words) {
        if (!isNameChar(c)) {
            startOfWord = true;
            continue;
        }
        name += startOfWord && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        startOfWord = false;
    }
    return name;
}

// A text kept apart from others: - becomes _, _ __, = "Eq", + "Plus" and
// any other byte xNN; an empty text is "Empty".
inline std::string paramName(std::string_view text) {
    if (text.empty()) {
        return "Empty";
    }
    std::string name;
    for (char c : text) {
        if (isNameChar(c)) {
            name += c;
        } else if (c == '-') {
            name += '_';
        } else if (c == '_') {
            name += "__";
        } else if (c == '=') {
            name += "Eq";
        } else if (c == '+') {
            name += "Plus";
        } else {
            const auto byte = static_cast<unsigned char>(c);
            name += 'x';
            name += "0123456789ABCDEF"[byte >> 4];
            name += "0123456789ABCDEF"[byte & 0xF];
        }
    }
    return name;
}

// The words of a command line joined by _, none as "NoArguments".
inline std::string paramName(const std::vector<std::string>& words) {
    if (words.empty()) {
        return "NoArguments";
    }
    std::string name;
    for (const std::string& w : words) {
        name += (name.empty() ? "" : "_") + paramName(w);
    }
    return name;
}

}  // namespace testsupport
