#include "log/log.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/capabilities.h"
#include "common/clock.h"
#include "common/quote.h"
#include "common/write_all.h"

namespace logging {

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

// How lines reach standard output once the writer thread runs.
enum class Output : std::uint8_t {
    unknown,   // looked at before the next write
    direct,    // fd 1 takes every write at once: a regular file, /dev/null, not open
    reopened,  // a non-blocking descriptor of the log's own on fd 1's pipe or terminal
    socket,    // fd 1 is a socket: sent to without waiting
    blocking,  // nothing non-blocking: the writer thread writes, callers wait a bounded time
};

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
    bool started = false;        // startLogWriter() was called: callers never wait on fd 1
    bool threadRunning = false;  // the writer thread exists: made when a line first waits
    bool lookAgain = false;      // fd 1 is looked at again once the ring is empty
    bool journal = false;        // lines carry their priority, not a timestamp
    Output output = Output::unknown;
    std::time_t stampSecond = -1;  // the second stamp was made for
    char stamp[prefixSize] = {};
    int outFd = STDOUT_FILENO;  // what output writes to
    std::thread thread;
    // Left unset, so that memory is taken only for the part a slow output fills.
    char ring[logBufferSize];
    char batch[logBufferSize];  // the lines being written; only the one writer touches it
};

// The least priority written. Read without logMu: a line left out takes no
// lock and formats nothing.
std::atomic<Priority> threshold{Priority::debug};

void prepareFork() {
    logMu.lock();
}

void afterForkInParent() {
    logMu.unlock();
}

void afterForkInChild();

[[gnu::hot]] Log& theLog() {
    static Log* log = [] {
        auto* made = new Log;  // default-made: the buffers stay untouched
        (void)::pthread_atfork(prepareFork, afterForkInParent, afterForkInChild);
        return made;
    }();
    return *log;
}

void forgetOutput(Log& log) {
    if (log.output == Output::reopened) {
        (void)::close(log.outFd);
    }
    log.output = Output::unknown;
    log.outFd = STDOUT_FILENO;
}

// The child has no writer thread: this thread writes again, lines of the
// parent's that were not written yet stay the parent's, and the waits of the
// parent's threads are forgotten. logMu is held since prepareFork.
void afterForkInChild() {
    Log& log = theLog();
    forgetOutput(log);
    log.lookAgain = false;
    new (&log.linesWaiting) std::condition_variable();
    new (&log.linesWritten) std::condition_variable();
    new (&log.thread) std::thread();
    log.readPos = log.writePos;
    log.linesOut = log.linesIn;
    log.writing = false;
    log.behind = false;
    log.started = false;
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

// Overwrites ring bytes from pos on, which a writer has written already.
void putAt(Log& log, std::uint64_t pos, const void* bytes, std::size_t n) {
    const auto* from = static_cast<const char*>(bytes);
    std::size_t at = static_cast<std::size_t>(pos % logBufferSize);
    std::size_t first = std::min(n, logBufferSize - at);
    std::memcpy(log.ring + at, from, first);
    std::memcpy(log.ring, from + first, n - first);
}

void copyOut(const Log& log, std::uint64_t pos, void* to, std::size_t n) {
    auto* into = static_cast<char*>(to);
    std::size_t at = static_cast<std::size_t>(pos % logBufferSize);
    std::size_t first = std::min(n, logBufferSize - at);
    std::memcpy(into, log.ring + at, first);
    std::memcpy(into + first, log.ring, n - first);
}

constexpr std::size_t recordSize(std::size_t lineSize) {
    return lengthSize + lineSize;
}

// pieces make one line, of which the first skip bytes are left out; the
// caller has checked that it fits.
void putLine(Log& log, const std::string_view* pieces, std::size_t count, std::size_t skip = 0) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < count; ++i) {
        size += pieces[i].size();
    }
    auto length = static_cast<LineLength>(size - skip);
    put(log, &length, lengthSize);
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view piece = pieces[i];
        std::size_t left = std::min(skip, piece.size());
        skip -= left;
        put(log, piece.data() + left, piece.size() - left);
    }
    ++log.linesIn;
}

void putLine(Log& log, std::initializer_list<std::string_view> pieces) {
    putLine(log, pieces.begin(), pieces.size());
}

// The timestamp and its blank, of now.
// Made once a second: the local time is worked out only when the second changes.
[[gnu::hot]] void stampNow(Log& log, char (&prefix)[prefixSize]) {
    const std::time_t now = std::time(nullptr);
    if (now != log.stampSecond) {
        formatLogTimestamp(now, log.stamp);
        log.stamp[logTimestampSize] = ' ';  // in place of the NUL
        log.stampSecond = now;
    }
    std::memcpy(prefix, log.stamp, prefixSize);
}

// "<N>", the priority as the journal reads it at the start of a line.
std::string_view journalPrefix(Priority priority) {
    switch (priority) {
        case Priority::error:
            return SD_ERR;
        case Priority::warning:
            return SD_WARNING;
        case Priority::info:
            break;
        case Priority::debug:
            return SD_DEBUG;
    }
    return SD_INFO;
}

// What a line of priority begins with: on the journal, which has a timestamp
// of its own, the priority; elsewhere the timestamp of now and its blank.
std::string_view linePrefix(Log& log, Priority priority, char (&stamp)[prefixSize]) {
    if (log.journal) {
        return journalPrefix(priority);
    }
    stampNow(log, stamp);
    return {stamp, prefixSize};
}

// The report's prefix beside a line's: the same timestamp, so that times never
// go back between the two.
std::string_view reportPrefix(const Log& log, std::string_view lineStart) {
    return log.journal ? journalPrefix(Priority::warning) : lineStart;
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

// Left free by every line put in, so that the report of the lines dropped
// after it always fits: the last one, at the end, has no later line to wait for.
constexpr std::size_t reportRoom = recordSize(sizeof Report::text);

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

// Decides how lines reach what fd 1 is now. A new open file description of a
// pipe or terminal can be non-blocking without touching the one that fd 1
// shares with others; a regular file is never reopened, as a new description
// would have an offset of its own.
void lookAtOutput(Log& log) {
    forgetOutput(log);
    log.lookAgain = false;
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) ||
        S_ISDIR(st.st_mode) || (S_ISCHR(st.st_mode) && st.st_rdev == ::makedev(1, 3))) {
        log.output = Output::direct;
    } else if (S_ISSOCK(st.st_mode)) {
        log.output = Output::socket;
    } else if (int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
               fd >= 0) {
        log.output = Output::reopened;
        log.outFd = fd;
    } else {
        log.output = Output::blocking;
    }
}

// One write to the output that does not wait: the byte count, or -1 and errno.
[[gnu::hot]] ssize_t writeNoWait(const Log& log, iovec* iov, std::size_t count) {
    // The pieces are put together first: a pipe takes one buffer at a lower
    // cost than a vector of them.
    char joined[stackLineSize];
    iovec one{joined, 0};
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        total += iov[i].iov_len;
    }
    if (count > 1 && total <= sizeof joined) {
        for (std::size_t i = 0; i < count; ++i) {
            std::memcpy(joined + one.iov_len, iov[i].iov_base, iov[i].iov_len);
            one.iov_len += iov[i].iov_len;
        }
        iov = &one;
        count = 1;
    }
    for (;;) {
        ssize_t n = 0;
        if (log.output == Output::socket) {
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = count;
            n = ::sendmsg(log.outFd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (count == 1) {
            n = ::write(log.outFd, iov[0].iov_base, iov[0].iov_len);
        } else {
            n = ::writev(log.outFd, iov, static_cast<int>(count));
        }
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

bool wouldWait(ssize_t n) {
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Takes bytes written from the front of the ring: whole lines are out, and
// the rest of a line written in part stays first, as a line of its own.
void consume(Log& log, std::size_t bytes) {
    while (bytes > 0) {
        LineLength length = 0;
        copyOut(log, log.readPos, &length, lengthSize);
        if (bytes >= length) {
            log.readPos += recordSize(length);
            ++log.linesOut;
            bytes -= length;
        } else {
            log.readPos += bytes;
            auto rest = static_cast<LineLength>(length - bytes);
            putAt(log, log.readPos, &rest, lengthSize);
            bytes = 0;
        }
    }
}

// One batch of whole lines from the ring, written without waiting and without
// releasing logMu; if the output takes nothing, waits for it to take more.
void writeSomeNoWait(Log& log, std::unique_lock<std::mutex>& lock) {
    std::size_t size = 0;
    for (std::uint64_t pos = log.readPos; pos != log.writePos;) {
        LineLength length = 0;
        copyOut(log, pos, &length, lengthSize);
        if (size > 0 && size + length > batchLimit) {
            break;
        }
        copyOut(log, pos + lengthSize, log.batch + size, length);
        pos += recordSize(length);
        size += length;
    }
    iovec iov{log.batch, size};
    ssize_t n = writeNoWait(log, &iov, 1);
    if (wouldWait(n)) {
        pollfd ready{log.outFd, POLLOUT, 0};
        lock.unlock();
        (void)::poll(&ready, 1, -1);
        lock.lock();
        return;
    }
    // The lines of a failed write are lost, as a plain write's would be.
    consume(log, n > 0 ? static_cast<std::size_t>(n) : size);
    log.linesWritten.notify_all();
}

// The one thread here that may block: on a blocking output a write to a pipe
// nobody reads waits; on the others it waits for the output to take more.
void writerLoop() {
    // It may be made before the capability for the adapter reset is dropped.
    common::dropThreadCapabilities();
    Log& log = theLog();
    std::unique_lock lock(logMu);
    for (;;) {
        log.linesWaiting.wait(lock, [&] { return log.readPos != log.writePos && !log.writing; });
        if (log.output == Output::unknown) {
            lookAtOutput(log);
        }
        if (log.output == Output::blocking) {
            writeOut(log, lock);
        } else {
            writeSomeNoWait(log, lock);
        }
    }
}

// Writes the lines (pieces; lineEnds[i]: the piece count up to the end of line
// i) at once as far as the output takes them without waiting, and puts the
// rest into the (empty) ring for the writer thread. True if it put any.
[[gnu::hot]] bool writeOrHold(Log& log, const std::string_view* pieces, const std::size_t* lineEnds,
                              std::size_t lines) {
    const std::size_t count = lineEnds[lines - 1];
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        total += pieces[i].size();
    }
    std::size_t done = 0;
    while (done < total) {
        iovec iov[4];
        std::size_t used = 0;
        std::size_t skip = done;
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t left = std::min(skip, pieces[i].size());
            skip -= left;
            if (left < pieces[i].size()) {
                iov[used++] =
                    iovec{const_cast<char*>(pieces[i].data() + left), pieces[i].size() - left};
            }
        }
        ssize_t n = writeNoWait(log, iov, used);
        if (wouldWait(n)) {
            break;
        }
        // A failed write's lines are lost; the next line tries again.
        done = n > 0 ? done + static_cast<std::size_t>(n) : total;
    }
    bool held = false;
    std::size_t first = 0;
    std::size_t lineStart = 0;
    for (std::size_t line = 0; line < lines; ++line) {
        std::size_t lineSize = 0;
        for (std::size_t i = first; i < lineEnds[line]; ++i) {
            lineSize += pieces[i].size();
        }
        if (lineStart + lineSize <= done) {
            ++log.linesIn;
            ++log.linesOut;
        } else {
            putLine(log, pieces + first, lineEnds[line] - first,
                    done > lineStart ? done - lineStart : 0);
            held = true;
        }
        lineStart += lineSize;
        first = lineEnds[line];
    }
    return held;
}

// Has the writer thread take the lines in the ring, making it the first time
// (an output that keeps up never needs it). False when it cannot be made.
bool wakeWriter(Log& log) {
    if (!log.threadRunning) {
        try {
            log.thread = std::thread(writerLoop);
        } catch (const std::system_error&) {
            return false;
        }
        (void)::pthread_setname_np(log.thread.native_handle(), "kolvarin-log");
        log.threadRunning = true;
    }
    log.linesWaiting.notify_one();
    return true;
}

// One line of the log: the prefix, body, newline.
void logBody(Priority priority, std::string_view body, std::string_view newline) noexcept;

void logLine(Priority priority, bool addNewline, const char* format, std::va_list args) noexcept {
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
    logBody(priority, body, addNewline ? "\n" : "");
}

[[gnu::hot]] void logBody(Priority priority, std::string_view body,
                          std::string_view newline) noexcept {
    Log& log = theLog();
    std::unique_lock lock(logMu);
    // Stamped under the lock, so that the lines' times never go back.
    char stamp[prefixSize];
    std::string_view prefix = linePrefix(log, priority, stamp);

    Report report = dropReport(log, reportPrefix(log, prefix));
    std::size_t needed = recordSize(prefix.size() + body.size() + newline.size()) +
                         (report.size > 0 ? recordSize(report.size) : 0) + reportRoom;
    if (needed > freeSpace(log)) {
        ++log.dropped;
        return;
    }
    const bool ringEmpty = log.readPos == log.writePos && !log.writing;
    if (log.started && ringEmpty && (log.output == Output::unknown || log.lookAgain)) {
        lookAtOutput(log);
    }
    if (log.started && ringEmpty && log.output != Output::blocking &&
        log.output != Output::unknown) {
        // The common case: written by this call, with no hand-off and no wait.
        std::string_view pieces[4];
        std::size_t lineEnds[2];
        std::size_t count = 0;
        std::size_t lines = 0;
        if (report.size > 0) {
            pieces[count++] = std::string_view(report.text, report.size);
            lineEnds[lines++] = count;
        }
        pieces[count++] = prefix;
        pieces[count++] = body;
        pieces[count++] = newline;
        lineEnds[lines++] = count;
        bool held = writeOrHold(log, pieces, lineEnds, lines);
        if (report.size > 0) {
            log.dropped = 0;
        }
        if (held && !wakeWriter(log)) {
            writeOut(log, lock);
        }
        return;
    }
    if (report.size > 0) {
        putReport(log, report);
    }
    putLine(log, {prefix, body, newline});
    const std::uint64_t mine = log.linesIn;
    auto done = [&] { return log.linesOut >= mine; };
    if (log.started && !wakeWriter(log)) {
        writeOut(log, lock);  // no thread to spare: written here, as before the start
    } else if (log.started && log.output != Output::blocking) {
        // Behind lines the writer thread is still writing: never a wait.
    } else if (log.started) {
        if (!log.behind && !log.linesWritten.wait_for(lock, logCallerWait, done)) {
            log.behind = true;
        }
    } else if (log.writing) {
        log.linesWritten.wait(lock, done);
    } else {
        writeOut(log, lock);
    }
}

// Whether text, the value of JOURNAL_STREAM, is "DEV:INODE" (decimal, as
// systemd writes st_dev and st_ino) of the file that fd 1 is.
bool isStandardOutput(const char* text) {
    if (text == nullptr) {
        return false;
    }
    const std::string_view value(text);
    const std::size_t colon = value.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    auto whole = [](std::string_view digits, std::uint64_t& out) {
        auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        return !digits.empty() && err == std::errc{} && end == digits.data() + digits.size();
    };
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    struct stat st {};
    return whole(value.substr(0, colon), dev) && whole(value.substr(colon + 1), ino) &&
           ::fstat(STDOUT_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// The priority KOLVARIN_LOG_LEVEL names; none for another value or none.
std::optional<Priority> levelNamed(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    const std::string_view name(text);
    if (name == "debug") {
        return Priority::debug;
    }
    if (name == "info") {
        return Priority::info;
    }
    return std::nullopt;
}

}  // namespace

void formatLogTimestamp(std::time_t t, char (&out)[logTimestampSize + 1]) {
    static std::once_flag tzOnce;
    std::call_once(tzOnce, [] { ::tzset(); });
    std::tm local{};
    ::localtime_r(&t, &local);
    (void)std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &local);
}

bool enabled(Priority priority) noexcept {
    return priority <= threshold.load(std::memory_order_relaxed);
}

void logPrintf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    logLine(Priority::info, false, format, args);
    va_end(args);
}

void logPrintf(Priority priority, const char* format, ...) {
    if (!enabled(priority)) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    logLine(priority, false, format, args);
    va_end(args);
}

void logMsgf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    logLine(Priority::info, true, format, args);
    va_end(args);
}

void logMsgf(Priority priority, const char* format, ...) {
    if (!enabled(priority)) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    logLine(priority, true, format, args);
    va_end(args);
}

void logMsg(std::string_view msg) {
    logMsg(Priority::info, msg);
}

[[gnu::hot]] void logMsg(Priority priority, std::string_view msg) {
    if (!enabled(priority)) {
        return;
    }
    // Not through printf: the lines of every page come this way. As "%.*s"
    // would, the text ends at a NUL.
    logBody(priority, msg.substr(0, msg.find('\0')), "\n");
}

void startLogWriter() {
    // Read at start, before other threads run.
    const char* stream = std::getenv("JOURNAL_STREAM");     // NOLINT(concurrency-mt-unsafe)
    const char* level = std::getenv("KOLVARIN_LOG_LEVEL");  // NOLINT(concurrency-mt-unsafe)
    const bool journal = isStandardOutput(stream);
    const std::optional<Priority> asked = levelNamed(level);
    const Priority least = asked.value_or(journal ? Priority::info : Priority::debug);
    {
        Log& log = theLog();
        std::lock_guard lock(logMu);
        log.lookAgain = true;
        log.started = true;
        log.journal = journal;
        threshold.store(least, std::memory_order_relaxed);
    }
    if (!asked && level != nullptr && *level != '\0') {
        logMsgf(Priority::warning, "log: KOLVARIN_LOG_LEVEL=%s is not debug or info, using %s",
                common::quote(level).c_str(), least == Priority::debug ? "debug" : "info");
    }
}

bool flushLog(common::Clock::time_point deadline) noexcept {
    Log& log = theLog();
    std::unique_lock lock(logMu);
    // Lines lost at the end are reported too, in the room kept for it. (Without
    // the writer thread every line has been written or is being written.)
    if (log.started && log.dropped > 0) {
        char stamp[prefixSize];
        Report report = dropReport(log, linePrefix(log, Priority::warning, stamp));
        if (recordSize(report.size) <= freeSpace(log)) {
            putReport(log, report);
            if (!wakeWriter(log)) {
                writeOut(log, lock);
            }
        }
    }
    const std::uint64_t target = log.linesIn;
    return log.linesWritten.wait_until(lock, deadline, [&] { return log.linesOut >= target; });
}

}  // namespace logging
