/*
 * Starts child processes on Linux with input from /dev/null and standard output and error merged
 * into one non-blocking pipe, then lets a caller wait on many pipes at once, drain them, reap
 * exits and signal the children. child_start fills a child_process_t that the other calls update
 * in place: pipe becomes -1 once a read hits end or error, and pid becomes -1 with exited set once
 * reaped. Small helpers open files close-on-exec, seek by 64-bit offset, read the host name and
 * find a program beside the running executable.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "child_process.h"

extern char **environ;

bool child_start(child_process_t *c, const char *const *argv, char *err, int errSize) {
    *c = child_process_t{};
    int fds[2];
    // Both ends are close-on-exec; the child's copies at descriptors 1 and 2 made by dup2 are not,
    // so only those survive the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::snprintf(err, static_cast<size_t>(errSize), "pipe: %s", std::strerror(errno));
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // Whatever else is open here (the other runs' pipes, the gang's files)
    // stays here, close-on-exec or not.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own: Ctrl-C at the terminal reaches the gang alone, which
    // passes it on once; the child's default signal handling is restored.
    sigset_t none, all;
    sigemptyset(&none);
    sigemptyset(&all);
    sigaddset(&all, SIGINT);
    sigaddset(&all, SIGTERM);
    sigaddset(&all, SIGHUP);
    sigaddset(&all, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Group id 0 makes the child's own pid its group id.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent drops its write end on success and failure alike, so a read sees end-of-file once
    // the child has closed its copies.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        // posix_spawnp returns the error number instead of setting errno.
        std::snprintf(err, static_cast<size_t>(errSize), "%s: %s", argv[0], std::strerror(rc));
        return false;
    }
    // Non-blocking, so child_read returns 0 rather than stalling when the pipe is empty.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    c->pipe = fds[0];
    c->pid = pid;
    return true;
}

void child_wait_output(child_process_t *const *children, int n, int timeoutMs) {
    constexpr int kMax = 256;
    pollfd fds[kMax];
    int count = 0;
    // At most 256 pipes are watched; children past that are not waited on, and poll's result is
    // ignored since the caller reads each pipe afterward.
    for (int i = 0; i < n && count < kMax; ++i) {
        if (children[i] == nullptr || children[i]->pipe < 0) continue;
        fds[count++] = pollfd{static_cast<int>(children[i]->pipe), POLLIN, 0};
    }
    poll(fds, static_cast<nfds_t>(count), timeoutMs);
}

int child_read(child_process_t *c, char *buf, int size) {
    if (c->pipe < 0) return -1;
    for (;;) {
        const ssize_t n = read(static_cast<int>(c->pipe), buf, static_cast<size_t>(size));
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && errno == EINTR) continue;
        // Returns 0 for nothing yet; -1 for end-of-file or error, after which the pipe is closed
        // and every later call returns -1 at once.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        close(static_cast<int>(c->pipe));
        c->pipe = -1;
        return -1;
    }
}

bool child_reap(child_process_t *c) {
    if (c->exited) return true;
    if (c->pid < 0) return false;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(c->pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG a running child gives 0, so this returns false until it has ended.
    if (r != c->pid) return false;
    c->exited = true;
    c->pid = -1;
    if (WIFEXITED(status)) c->exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) c->signal = WTERMSIG(status);
    return true;
}

void child_interrupt(child_process_t *c) {
    if (c->pid > 0 && !c->exited) kill(c->pid, SIGINT);
}

void child_kill(child_process_t *c) {
    if (c->pid > 0 && !c->exited) {
        kill(c->pid, SIGKILL);
        c->killed = true;
    }
}

std::FILE *child_private_fopen(const char *path, const char *mode) {
    int flags = O_CLOEXEC;
    if (mode[0] == 'r') flags |= std::strchr(mode, '+') != nullptr ? O_RDWR : O_RDONLY;
    if (mode[0] == 'w') flags |= O_WRONLY | O_CREAT | O_TRUNC;
    if (mode[0] == 'a') flags |= O_WRONLY | O_CREAT | O_APPEND;
    const int fd = open(path, flags, 0666);
    if (fd < 0) return nullptr;
    std::FILE *f = fdopen(fd, mode);
    if (f == nullptr) close(fd);
    return f;
}

bool child_file_seek(std::FILE *f, long long offset) { return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0; }

bool child_host_name(char *out, int size) {
    // Passing size - 1 and writing the last byte keeps the name terminated even when gethostname
    // truncates it.
    if (size <= 1 || gethostname(out, static_cast<size_t>(size) - 1) != 0) return false;
    out[size - 1] = '\0';
    return out[0] != '\0';
}

bool child_sibling_program(const char *name, char *path, int size) {
    char self[4096];
    // readlink does not terminate its result; one byte is kept free for that.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = '\0';
    char *slash = std::strrchr(self, '/');
    if (slash == nullptr) return false;
    *slash = '\0';
    char sibling[4096 + 256];
    // For an executable at /opt/tool/bin/main and name "helper", this builds /opt/tool/bin/helper;
    // a result of size bytes or more is rejected so the terminator copied below always fits.
    const int len = std::snprintf(sibling, sizeof sibling, "%s/%s", self, name);
    if (len <= 0 || len >= size || access(sibling, X_OK) != 0) return false;
    std::memcpy(path, sibling, static_cast<size_t>(len) + 1);
    return true;
}
