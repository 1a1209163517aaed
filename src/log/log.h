#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string_view>

#include "common/clock.h"

namespace logging {

// Serialises every log line; taken only inside the log's own functions, and
// held during a write only if that write cannot block. What crosses: the ring
// and its positions, between the loop thread and the log's writer thread.
extern std::mutex logMu;

// Thread-safe: every function below.

// How much a line matters, as syslog ranks it (the journal keeps it with the
// line). Lines of every page are debug.
enum class Priority : std::uint8_t { error = 3, warning = 4, info = 6, debug = 7 };

// Whether lines of priority are written: debug lines are left out on the
// journal unless KOLVARIN_LOG_LEVEL=debug (see startLogWriter). A caller whose
// arguments cost something to make asks first; the functions below check it
// before they format anything.
bool enabled(Priority priority) noexcept;

// "YYYY-MM-DD hh:mm:ss " then the formatted text, as one line of the log
// (below); on the journal "<N>" (the priority) in place of the timestamp,
// which the journal adds itself. Without a priority: info. Write errors are
// ignored.
void logPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logPrintf(Priority priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The text unchanged, then a line end; a percent sign has no meaning here.
void logMsg(std::string_view msg);
void logMsg(Priority priority, std::string_view msg);
// As logPrintf, with a line end appended.
void logMsgf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logMsgf(Priority priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Lines reach standard output whole and in order, one write per line or per
// batch of whole lines. Until startLogWriter() the calling thread writes its
// line (or waits for the one writing) and returns once it is written, as a
// plain write would.
// After it a caller writes its line itself, with one write that does not
// wait (on a descriptor of the log's own if fd 1 is a pipe or terminal; fd 1
// itself stays as it is), and returns with it written if the output took it
// at once, which wakes no other thread. What the output does not take at once
// goes into a buffer of logBufferSize bytes, which a thread of the log's own
// (made the first time a line has to wait) writes as the output takes it; while the buffer holds
// lines, new lines go behind them and their callers do not wait. Where no write can be had that
// does not wait, the thread writes every line and a caller waits at most
// logCallerWait for its line and, once a wait has run out, not at all until
// the thread has caught up. A line that finds the buffer full is dropped and
// counted (so is one longer than the buffer), and the next line that fits is
// preceded by "log: N lines dropped, standard output is not being read". The
// buffer keeps room for that report, so that flushLog can always put in the
// last one.
inline constexpr std::size_t logBufferSize = std::size_t{64} * 1024;
inline constexpr std::chrono::milliseconds logCallerWait{50};

// Makes callers never wait on standard output, for the rest of the process
// (a child made by fork() afterwards writes as before the start); the writer
// thread is made only once a line has to wait. Idempotent, but
// each call has standard output looked at again before the next line is
// written: call it again after pointing fd 1 elsewhere.
// It also reads the environment: standard output is the journal when
// JOURNAL_STREAM ("DEV:INODE", set by systemd) names the file fd 1 is, and
// KOLVARIN_LOG_LEVEL ("debug" or "info") sets the least important priority written;
// unset or empty, that is info on the journal and debug elsewhere (every line,
// as before). Another value is reported by a warning line and counts as unset.
// Before the first call every line is written, with its timestamp.
void startLogWriter();

// Waits until every line logged before the call is written or deadline has
// passed; true if they are written. Lines dropped since the last report are
// reported first, behind the lines held.
bool flushLog(common::Clock::time_point deadline) noexcept;

// Writes the 19-character local timestamp of t and a NUL into out.
inline constexpr std::size_t logTimestampSize = 19;
void formatLogTimestamp(std::time_t t, char (&out)[logTimestampSize + 1]);

}  // namespace logging
