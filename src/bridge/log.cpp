#include "bridge/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/write_all.h"

namespace bridge {

std::mutex logMu;

namespace {

// Most lines fit; a longer one is formatted on the heap.
constexpr std::size_t stackLineSize = 512;

void logLine(bool addNewline, const char* format, std::va_list args) {
    std::lock_guard lock(logMu);
    char line[stackLineSize];
    char stamp[logTimestampSize + 1];
    formatLogTimestamp(std::time(nullptr), stamp);
    std::memcpy(line, stamp, logTimestampSize);
    line[logTimestampSize] = ' ';
    constexpr std::size_t prefix = logTimestampSize + 1;

    std::va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(line + prefix, sizeof line - prefix, format, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    std::size_t body = static_cast<std::size_t>(n);
    std::size_t total = prefix + body + (addNewline ? 1 : 0);
    if (total < sizeof line) {
        va_end(again);
        if (addNewline) {
            line[prefix + body] = '\n';
        }
        common::writeAll(STDOUT_FILENO, std::string_view(line, total));
        return;
    }
    std::string big(total + 1, '\0');
    std::memcpy(big.data(), line, prefix);
    (void)std::vsnprintf(big.data() + prefix, body + 1, format, again);
    va_end(again);
    if (addNewline) {
        big[prefix + body] = '\n';
    }
    common::writeAll(STDOUT_FILENO, std::string_view(big.data(), total));
}

}  // namespace

void formatLogTimestamp(std::time_t t, char (&out)[logTimestampSize + 1]) {
    static std::once_flag tzOnce;
    std::call_once(tzOnce, [] { ::tzset(); });
    std::tm local{};
    ::localtime_r(&t, &local);
    (void)std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &local);
}

void logPrintf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    logLine(false, format, args);
    va_end(args);
}

void logMsgf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    logLine(true, format, args);
    va_end(args);
}

void logMsg(std::string_view msg) {
    logPrintf("%.*s\n", static_cast<int>(msg.size()), msg.data());
}

}  // namespace bridge
