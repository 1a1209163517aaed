/*
 * Finds a program in PATH, runs it and turns its end into a Status. runTool() resolves the name
 * through findInPath() and gives posix_spawn the full path, so the search happens only once and by
 * the rules here. The two Spawn structs own the C objects that redirect the child's descriptors
 * and reset its SIGPIPE handling, and release them on every return. After a successful spawn the
 * child must be waited for, or it would stay behind as a zombie.
 */
#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/quote.h"

extern char** environ;

namespace common {

namespace {

// Directories are ruled out first, because their execute bit means search permission and access()
// would accept them.
bool isExecutableFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return false;
    }
    return ::access(path.c_str(), X_OK) == 0;
}

struct SpawnActions {
    // Destroying an object whose init failed is undefined, so ok also decides whether the
    // destructor acts.
    posix_spawn_file_actions_t actions{};
    bool ok;
    SpawnActions() { ok = ::posix_spawn_file_actions_init(&actions) == 0; }
    ~SpawnActions() {
        if (ok) {
            ::posix_spawn_file_actions_destroy(&actions);
        }
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

// The bridge ignores SIGPIPE; the tool it runs gets the default back.
struct SpawnAttributes {
    posix_spawnattr_t attributes{};
    // Kept apart from ok: when a later setting fails, the attributes are initialised all the same
    // and must be destroyed.
    bool made;
    bool ok;
    SpawnAttributes() {
        made = ::posix_spawnattr_init(&attributes) == 0;
        sigset_t defaults;
        ::sigemptyset(&defaults);
        ::sigaddset(&defaults, SIGPIPE);
        // An ignored signal stays ignored across exec, hence the reset. The set takes effect only
        // with the POSIX_SPAWN_SETSIGDEF flag.
        ok = made && ::posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
             ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF) == 0;
    }
    ~SpawnAttributes() {
        if (made) {
            ::posix_spawnattr_destroy(&attributes);
        }
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

Result<std::string> findInPath(std::string_view name, std::string_view pathList) {
    // An unset or empty PATH has no directories at all.
    std::size_t pos = 0;
    // The <= lets a trailing colon count as an empty last entry: for "/bin:" pos becomes 5, equal
    // to the size, and one more round runs with an empty dir.
    while (!pathList.empty() && pos <= pathList.size()) {
        std::size_t colon = pathList.find(':', pos);
        std::size_t end = colon == std::string_view::npos ? pathList.size() : colon;
        std::string dir(pathList.substr(pos, end - pos));
        pos = end + 1;
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
        if (!isExecutableFile(candidate)) {
            continue;
        }
        // The first find settles the search: a relative one ends it with an error even if a later
        // absolute directory holds the program too.
        if (dir.empty() || dir[0] != '/') {
            return Error(quote(name) + " found as " + quote(candidate) +
                         " relative to the current directory, not run");
        }
        return candidate;
    }
    return Error(quote(name) + " not found in PATH");
}

Status runTool(std::string_view name, const std::vector<std::string>& args) {
    // Read once per run; nothing in the program changes the environment.
    const char* pathEnv = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
    Result<std::string> path = findInPath(name, pathEnv != nullptr ? pathEnv : "");
    if (!path) {
        return path.error();
    }
    std::string argv0(name);
    std::vector<char*> argv;
    argv.push_back(argv0.data());
    // argv needs writable char pointers. They point into copies, which must not change or go away
    // before the spawn.
    std::vector<std::string> copies = args;
    for (std::string& a : copies) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // PATH comes from outside: its control characters must not reach the log raw.
    const std::string shownPath = escapeUnprintable(*path);
    SpawnActions files;
    if (!files.ok) {
        return Error("cannot start " + shownPath + ": out of resources");
    }
    // These opens take place in the child, so the program's own descriptors stay as they are.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        int flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
        if (::posix_spawn_file_actions_addopen(&files.actions, fd, "/dev/null", flags, 0) != 0) {
            return Error("cannot start " + shownPath + ": out of resources");
        }
    }
    SpawnAttributes attributes;
    if (!attributes.ok) {
        return Error("cannot start " + shownPath + ": out of resources");
    }
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path->c_str(), &files.actions, &attributes.attributes, argv.data(),
                           environ);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) {
        return Error("cannot start " + shownPath + ": " +
                     std::error_code(rc, std::generic_category()).message());
    }
    int status = 0;
    // A signal handler can interrupt the wait with EINTR; the child is then still to be collected,
    // so the call is repeated.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return Error("waiting for " + shownPath + ": " +
                         std::error_code(errno, std::generic_category()).message());
        }
    }
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) {
            return {};
        }
        return Error("exit status " + std::to_string(WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) {
        // sigdescr_np gives null for a number it does not know.
        const char* what = ::sigdescr_np(WTERMSIG(status));
        return Error("signal: " + std::string(what != nullptr ? what : "unknown") + " (" +
                     std::to_string(WTERMSIG(status)) + ")");
    }
    return Error("ended in an unknown way");
}

}  // namespace common
