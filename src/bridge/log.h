#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <string_view>

namespace bridge {

// Serialises every log line; taken only inside the log's own functions, and
// held only while a line is put into the log's buffer, never during a write.
extern std::mutex logMu;

// Thread-safe: every function below.

// "YYYY-MM-DD hh:mm:ss " then the formatted text, as one line of the log
// (below). Write errors are ignored.
void logPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text unchanged, then a line end; a percent sign has no meaning here.
void logMsg(std::string_view msg);
// As logPrintf, with a line end appended.
void logMsgf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Lines go into a buffer of logBufferSize bytes, from which one writer at a
// time writes them to standard output, whole and in order, one write per line
// or per batch of whole lines. Until startLogWriter() the calling thread is
// that writer (or waits for the one writing) and returns once its line is
// written, as a plain write would.
// After it a thread of the log's own writes; a caller waits at most
// logCallerWait for its line and, once a wait has run out, not at all until
// the writer has caught up. A line that finds the buffer full is dropped and
// counted (so is one longer than the buffer), and the next line that fits is
// preceded by "log: N lines dropped, standard output is not being read".
inline constexpr std::size_t logBufferSize = std::size_t{64} * 1024;
inline constexpr std::chrono::milliseconds logCallerWait{50};

// Starts the log's writer thread, for the rest of the process (a child made by
// fork() afterwards has none and writes as before the start). Idempotent.
void startLogWriter();

// Waits until every line logged before the call is written or deadline has
// passed; true if they are written.
bool flushLog(std::chrono::steady_clock::time_point deadline) noexcept;

// Writes the 19-character local timestamp of t and a NUL into out.
inline constexpr std::size_t logTimestampSize = 19;
void formatLogTimestamp(std::time_t t, char (&out)[logTimestampSize + 1]);

}  // namespace bridge
