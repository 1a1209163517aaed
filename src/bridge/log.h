#pragma once

#include <cstddef>
#include <ctime>
#include <mutex>
#include <string_view>

namespace bridge {

// Serialises every log line; taken only inside logPrintf.
extern std::mutex logMu;

// "YYYY-MM-DD hh:mm:ss " then the formatted text, one unbuffered write to
// standard output. Write errors are ignored.
void logPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text unchanged, then a line end; a percent sign has no meaning here.
void logMsg(std::string_view msg);
// As logPrintf, with a line end appended.
void logMsgf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the 19-character local timestamp of t and a NUL into out.
inline constexpr std::size_t logTimestampSize = 19;
void formatLogTimestamp(std::time_t t, char (&out)[logTimestampSize + 1]);

}  // namespace bridge
