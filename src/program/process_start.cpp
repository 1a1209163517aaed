/*
 * Walks descriptors 0 to 2 in ascending order, fills the closed ones from /dev/null, and only then
 * ignores SIGPIPE.
 */
#include "program/process_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common/write_all.h"

namespace program {

bool prepareProcess() noexcept {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        // F_GETFD just queries the descriptor; EBADF is the error that means it is closed, so any
        // other outcome leaves it alone.
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lower descriptors are open by now, so open() takes exactly fd.
        int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            if (opened >= 0) {
                ::close(opened);
            }
            common::writeAll(STDERR_FILENO,
                             "cannot open /dev/null for a closed standard descriptor\n");
            return false;
        }
    }
    (void)std::signal(SIGPIPE, SIG_IGN);
    return true;
}

}  // namespace program
