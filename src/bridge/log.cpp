#include "bridge/log.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "common/write_all.h"

namespace bridge {

std::mutex logMu;

namespace {

// Most lines fit; a longer one is formatted on the heap.
constexpr std::size_t stackLineSize = 512;
// The timestamp and its blank.
constexpr std::size_t prefixSize = logTimestampSize + 1;
// Each line in the buffer comes after its length.
using LineLength = std::uint32_t;
constexpr std::size_t lengthSize = sizeof(LineLength);
// A pipe never splits a write of at most this size, so another writer to the
// same pipe or journal stream (standard error is often one) cannot cut into a
// batch of lines.
constexpr std::size_t batchLimit = PIPE_BUF;

// Everything behind logMu. Made once and never destroyed: the writer thread
// still waits on it while the process exits.
struct Log {
    std::condition_variable linesWaiting;  // for the writer thread
    std::condition_variable linesWritten;  // for callers and flushLog
    std::uint64_t readPos = 0;             // bytes of ring taken out by a writer
    std::uint64_t writePos = 0;            // bytes of ring put in
    std::uint64_t linesIn = 0;
    std::uint64_t linesOut = 0;  // lines written, or whose write failed
    std::uint64_t dropped = 0;   // since the last report
    bool writing = false;        // a writer has lines out of the ring
    bool behind = false;         // a caller's wait ran out: none waits until the writer caught up
    bool threadRunning = false;
    std::thread thread;
    char ring[logBufferSize]{};
    char batch[logBufferSize]{};  // the lines being written; only the one writer touches it
};

void prepareFork() {
    logMu.lock();
}

void afterForkInParent() {
    logMu.unlock();
}

void afterForkInChild();

Log& theLog() {
    static Log* log = [] {
        auto* made = new Log();
        (void)::pthread_atfork(prepareFork, afterForkInParent, afterForkInChild);
        return made;
    }();
    return *log;
}

// The child has no writer thread: this thread writes again, lines of the
// parent's that were not written yet stay the parent's, and the waits of the
// parent's threads are forgotten. logMu is held since prepareFork.
void afterForkInChild() {
    Log& log = theLog();
    new (&log.linesWaiting) std::condition_variable();
    new (&log.linesWritten) std::condition_variable();
    new (&log.thread) std::thread();
    log.readPos = log.writePos;
    log.linesOut = log.linesIn;
    log.writing = false;
    log.behind = false;
    log.threadRunning = false;
    logMu.unlock();
}

std::size_t freeSpace(const Log& log) {
    return logBufferSize - static_cast<std::size_t>(log.writePos - log.readPos);
}

void put(Log& log, const void* bytes, std::size_t n) {
    const auto* from = static_cast<const char*>(bytes);
    std::size_t at = static_cast<std::size_t>(log.writePos % logBufferSize);
    std::size_t first = std::min(n, logBufferSize - at);
    std::memcpy(log.ring + at, from, first);
    std::memcpy(log.ring, from + first, n - first);
    log.writePos += n;
}

void copyOut(const Log& log, std::uint64_t pos, void* to, std::size_t n) {
    auto* into = static_cast<char*>(to);
    std::size_t at = static_cast<std::size_t>(pos % logBufferSize);
    std::size_t first = std::min(n, logBufferSize - at);
    std::memcpy(into, log.ring + at, first);
    std::memcpy(into + first, log.ring, n - first);
}

std::size_t recordSize(std::size_t lineSize) {
    return lengthSize + lineSize;
}

// pieces make one line; the caller has checked that it fits.
void putLine(Log& log, std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (std::string_view piece : pieces) {
        size += piece.size();
    }
    auto length = static_cast<LineLength>(size);
    put(log, &length, lengthSize);
    for (std::string_view piece : pieces) {
        put(log, piece.data(), piece.size());
    }
    ++log.linesIn;
}

// The timestamp and its blank, of now.
void stampNow(char (&prefix)[prefixSize]) {
    formatLogTimestamp(std::time(nullptr), prefix);
    prefix[logTimestampSize] = ' ';  // in place of the NUL
}

struct Report {
    char text[128]{};
    std::size_t size = 0;  // 0: nothing to report
};

Report dropReport(const Log& log, std::string_view prefix) {
    Report report;
    if (log.dropped == 0) {
        return report;
    }
    int n = std::snprintf(report.text, sizeof report.text,
                          "%.*slog: %llu lines dropped, standard output is not being read\n",
                          static_cast<int>(prefix.size()), prefix.data(),
                          static_cast<unsigned long long>(log.dropped));
    report.size = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof report.text - 1) : 0;
    return report;
}

void putReport(Log& log, const Report& report) {
    putLine(log, {std::string_view(report.text, report.size)});
    log.dropped = 0;
}

// Writes every line in the ring, as the one writer. logMu is released during
// each write, so callers go on putting lines in.
void writeOut(Log& log, std::unique_lock<std::mutex>& lock) {
    log.writing = true;
    while (log.readPos != log.writePos) {
        std::size_t size = 0;
        std::uint64_t lines = 0;
        while (log.readPos != log.writePos) {
            LineLength length = 0;
            copyOut(log, log.readPos, &length, lengthSize);
            if (size > 0 && size + length > batchLimit) {
                break;
            }
            copyOut(log, log.readPos + lengthSize, log.batch + size, length);
            log.readPos += recordSize(length);
            size += length;
            ++lines;
        }
        lock.unlock();
        common::writeAll(STDOUT_FILENO, std::string_view(log.batch, size));
        lock.lock();
        log.linesOut += lines;
        log.linesWritten.notify_all();
    }
    log.writing = false;
    log.behind = false;
}

// The one thread here that may block: a write to a pipe nobody reads waits.
void writerLoop() {
    Log& log = theLog();
    std::unique_lock lock(logMu);
    for (;;) {
        log.linesWaiting.wait(lock, [&] { return log.readPos != log.writePos && !log.writing; });
        writeOut(log, lock);
    }
}

void logLine(bool addNewline, const char* format, std::va_list args) noexcept {
    char line[stackLineSize];
    std::string big;
    std::va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(line, sizeof line, format, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    std::string_view body(line, static_cast<std::size_t>(n));
    if (body.size() >= sizeof line) {
        try {
            big.resize(body.size() + 1);
        } catch (...) {
            va_end(again);
            return;
        }
        (void)std::vsnprintf(big.data(), big.size(), format, again);
        body = std::string_view(big.data(), body.size());
    }
    va_end(again);
    std::string_view newline = addNewline ? "\n" : "";

    Log& log = theLog();
    std::unique_lock lock(logMu);
    // Stamped under the lock, so that the lines' times never go back.
    char stamp[prefixSize];
    stampNow(stamp);
    std::string_view prefix(stamp, prefixSize);

    Report report = dropReport(log, prefix);
    std::size_t needed = recordSize(prefix.size() + body.size() + newline.size()) +
                         (report.size > 0 ? recordSize(report.size) : 0);
    if (needed > freeSpace(log)) {
        ++log.dropped;
        return;
    }
    if (report.size > 0) {
        putReport(log, report);
    }
    putLine(log, {prefix, body, newline});
    const std::uint64_t mine = log.linesIn;
    auto done = [&] { return log.linesOut >= mine; };
    if (log.threadRunning) {
        log.linesWaiting.notify_one();
        if (!log.behind && !log.linesWritten.wait_for(lock, logCallerWait, done)) {
            log.behind = true;
        }
    } else if (log.writing) {
        log.linesWritten.wait(lock, done);
    } else {
        writeOut(log, lock);
    }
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

void startLogWriter() {
    Log& log = theLog();
    std::lock_guard lock(logMu);
    if (log.threadRunning) {
        return;
    }
    try {
        log.thread = std::thread(writerLoop);
    } catch (const std::system_error&) {
        return;  // no thread to spare: callers go on writing themselves
    }
    (void)::pthread_setname_np(log.thread.native_handle(), "bridge-log");
    log.threadRunning = true;
}

bool flushLog(std::chrono::steady_clock::time_point deadline) noexcept {
    Log& log = theLog();
    std::unique_lock lock(logMu);
    // Lines lost at the end are reported too, if there is room. (Without the
    // writer thread every line has been written or is being written.)
    if (log.threadRunning && log.dropped > 0) {
        char stamp[prefixSize];
        stampNow(stamp);
        Report report = dropReport(log, std::string_view(stamp, prefixSize));
        if (recordSize(report.size) <= freeSpace(log)) {
            putReport(log, report);
            log.linesWaiting.notify_one();
        }
    }
    const std::uint64_t target = log.linesIn;
    return log.linesWritten.wait_until(lock, deadline, [&] { return log.linesOut >= target; });
}

}  // namespace bridge
