#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// text in double quotes, the way Go's %q shows a string: a backslash before "
// and \, the short escapes \a \b \f \n \r \t \v, \xNN for other control bytes
// and for bytes that are not valid UTF-8, \uXXXX or \UXXXXXXXX for characters
// that cannot be printed; printable UTF-8 characters are kept.
std::string quote(std::string_view text);

// text without quotes, with only what quote() shows escaped for not being
// printable (control bytes, bytes that are not valid UTF-8, characters that
// cannot be printed) escaped the same way; " and \ and all other printable
// text stay as they are. For texts from outside set inside a message.
std::string escapeUnprintable(std::string_view text);

// One character in single quotes, the way Go's %q shows a rune. character holds
// the bytes of that one character; a byte that starts no valid UTF-8 sequence
// is shown as '\xNN'.
std::string quoteChar(std::string_view character);

// Size in bytes of the first character of text: the length of its UTF-8
// sequence, or 1 for a byte that starts none. 0 for an empty text.
std::size_t firstCharSize(std::string_view text);

}  // namespace common
