// SPDX-License-Identifier: MIT
// The buffered descriptor writer. A host's closed pipe must not kill the host
// with SIGPIPE: each write runs with SIGPIPE blocked on the calling thread, and
// a SIGPIPE it raised is taken off the thread's pending set before unblocking,
// so the route sees EPIPE and reports it like any other write error.
#include "fdout.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <pthread.h>

// The writer's buffer, made once and kept across opens. false with "out of
// memory" (the writer failed) when it cannot be had.
static bool kr_fdout_have_buffer(kr_fdout *o) {
    if (!o->buf) o->buf = (char *)malloc(KR_FDOUT_SIZE);
    if (!o->buf) {
        o->failed = true;
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return false;
    }
    return true;
}

bool kr_fdout_open(kr_fdout *o, int fd) {
    o->len = 0;
    o->written = 0;
    o->failed = false;
    o->fd = fd;
    // A descriptor that is not open is the caller's mistake, not a failed
    // write: say so before anything is produced.
    if (fd < 0 || fcntl(fd, F_GETFD) < 0) {
        o->failed = true;
        kr_failf(KIVRANE_ERR_ARGUMENT, "bad file descriptor: %d", fd);
        return false;
    }
    o->limit = KR_FDOUT_SIZE;
#ifdef F_GETPIPE_SZ
    struct stat sb;
    if (fstat(fd, &sb) == 0 && S_ISFIFO(sb.st_mode)) {
        int cap = fcntl(fd, F_GETPIPE_SZ);
        if (cap > 0 && (size_t)cap < o->limit) o->limit = (size_t)cap;
    }
#endif
    return kr_fdout_have_buffer(o);
}

#define KR_FDOUT_MEMORY_FIRST ((size_t)16 * 1024)

bool kr_fdout_open_memory(kr_fdout *o) {
    o->len = 0;
    o->written = 0;
    o->failed = false;
    o->fd = -1;
    o->memory = true;
    if (!o->buf) o->buf = (char *)malloc(KR_FDOUT_MEMORY_FIRST);
    if (!o->buf) {
        o->failed = true;
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return false;
    }
    o->cap = o->limit = KR_FDOUT_MEMORY_FIRST;
    return true;
}

// Memory: room for n more bytes, and for a kr_fdout_room of any size after
// them. false (failed, "out of memory") when the buffer cannot grow.
static bool kr_fdout_grow(kr_fdout *o, size_t n) {
    if (o->failed) return false;
    if (n > SIZE_MAX / 4 - o->len - KR_FDOUT_SIZE) {
        o->failed = true;
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return false;
    }
    size_t need = o->len + n + KR_FDOUT_SIZE;
    if (need <= o->cap) return true;
    size_t cap = o->cap * 2 > need ? o->cap * 2 : need;
    char *grown = (char *)realloc(o->buf, cap);
    if (!grown) {
        o->failed = true;
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return false;
    }
    o->buf = grown;
    o->cap = o->limit = cap;
    return true;
}

// write(2) of all n bytes with SIGPIPE held back; errno of the failure, or 0.
static int kr_write_quiet(int fd, const char *s, size_t n) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    int err = 0;
    while (n) {
        ssize_t w = write(fd, s, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        s += w;
        n -= (size_t)w;
    }
    if (err == EPIPE && !was_pending) {
        // Consume the SIGPIPE this write raised, and only that one.
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
}

bool kr_fdout_open_counter(kr_fdout *o, uint64_t up_to) {
    o->len = 0;
    o->written = 0;
    o->failed = false;
    o->fd = -1;
    o->counting = true;
    o->stopped = false;
    o->count_up_to = up_to;
    o->limit = KR_FDOUT_SIZE;
    return kr_fdout_have_buffer(o);
}

static bool kr_fdout_send(kr_fdout *o, const char *s, size_t n) {
    if (o->failed) return false;
    if (o->counting) {
        o->written += n;
        // Past the bound the figure is known to be too large: the rest of
        // the walk is not worth its time.
        if (o->written > o->count_up_to) o->failed = o->stopped = true;
        return !o->failed;
    }
    int err = kr_write_quiet(o->fd, s, n);
    if (err) {
        o->failed = true;
        kr_failf(KIVRANE_ERR_IO, "write failed: %s", strerror(err));
        return false;
    }
    o->written += n;
    return true;
}

bool kr_fdout_flush(kr_fdout *o) {
    if (o->failed) return false;
    if (o->memory) return kr_fdout_grow(o, 0); // nothing leaves: room is made instead
    size_t n = o->len;
    o->len = 0;
    return n == 0 || kr_fdout_send(o, o->buf, n);
}

bool kr_fdout_put_more(kr_fdout *o, const char *s, size_t n) {
    if (o->failed) return false;
    if (o->memory) {
        if (!kr_fdout_grow(o, n)) return false;
        memcpy(o->buf + o->len, s, n);
        o->len += n;
        return true;
    }
    if (n <= o->limit && o->len <= o->limit - n) {
        memcpy(o->buf + o->len, s, n);
        o->len += n;
        return true;
    }
    if (!kr_fdout_flush(o)) return false;
    if (n >= o->limit) return kr_fdout_send(o, s, n);
    memcpy(o->buf, s, n);
    o->len = n;
    return true;
}

bool kr_fdout_write_all(kr_fdout *o, const char *s, size_t n) {
    if (o->memory) return n == 0 || kr_fdout_put_more(o, s, n);
    return kr_fdout_flush(o) && (n == 0 || kr_fdout_send(o, s, n));
}
