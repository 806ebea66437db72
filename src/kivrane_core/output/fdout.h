// SPDX-License-Identifier: MIT
// A buffered writer to a file descriptor: the sink of every uncapped route.
#ifndef KIVRANE_FDOUT_H
#define KIVRANE_FDOUT_H

#include "output.h"

// Bytes gathered before one write(2): large enough that the system call costs
// nothing next to producing the bytes, small enough to stay in cache. A pipe
// takes no more than its capacity at once (64 KiB unless its reader raised
// it): a larger write would wait for the reader to drain it several times
// over, where writes of the capacity let the reader drain one while the next
// is produced (30 MB of records printed into a pipe: 85 to 68 ms).
#define KR_FDOUT_SIZE ((size_t)256 * 1024)

struct kr_fdout {
    int fd = -1;
    char *buf = nullptr;
    size_t len = 0;
    size_t limit = KR_FDOUT_SIZE; // bytes gathered before a write: the buffer's size, or a pipe's capacity
    bool failed = false; // a write failed or the buffer could not be had; message written
    uint64_t written = 0; // bytes handed to the descriptor so far
    // No descriptor: the bytes gather in buf, which grows, until the owner
    // takes them and empties it (the rows of a callback route).
    bool memory = false;
    size_t cap = 0; // memory: bytes buf holds
    // A counter writes nothing: it only counts, and stops the walk (failed,
    // with no message, and stopped) once written passes count_up_to.
    bool counting = false;
    bool stopped = false;
    uint64_t count_up_to = 0;
    kr_fdout() = default;
    kr_fdout(const kr_fdout &) = delete;
    kr_fdout &operator=(const kr_fdout &) = delete;
    ~kr_fdout() { free(buf); }
};

// Starts writing to fd. false with "out of memory" when the buffer cannot be
// had, or "bad file descriptor: FD" for a negative fd
// or one that is not open.
bool kr_fdout_open(kr_fdout *o, int fd);

// Starts gathering in memory instead (kr_fdout::memory). false with "out of
// memory" when the buffer cannot be had.
bool kr_fdout_open_memory(kr_fdout *o);
// Starts counting instead of writing: the sink that measures what a walk
// would write. false with "out of memory" when the buffer cannot be had.
bool kr_fdout_open_counter(kr_fdout *o, uint64_t up_to);

// Appends n bytes; a full buffer is written out first. false once any write
// has failed ("write failed: REASON", written once); later calls do nothing.
// Inline while the bytes fit, so that a short text of known length (a
// literal, a separator) is a store or two, not a call.
bool kr_fdout_put_more(kr_fdout *o, const char *s, size_t n);
inline bool kr_fdout_put(kr_fdout *o, const char *s, size_t n) {
    // len may pass the limit (room asks up to the buffer's size).
    if (!o->failed && n <= o->limit && o->len <= o->limit - n) {
        memcpy(o->buf + o->len, s, n);
        o->len += n;
        return true;
    }
    return kr_fdout_put_more(o, s, n);
}
inline bool kr_fdout_putc(kr_fdout *o, char c) {
    if (o->failed) return false;
    if (o->len < o->limit) {
        o->buf[o->len++] = c;
        return true;
    }
    return kr_fdout_put(o, &c, 1);
}

// Writes out what is buffered. false as for kr_fdout_put.
bool kr_fdout_flush(kr_fdout *o);

// Room for n bytes (at most KR_FDOUT_SIZE) at the end of the buffer, writing
// out what is buffered first when they would pass the limit. The caller
// writes up to n bytes there and adds what it wrote to len. NULL once any
// write has failed.
inline char *kr_fdout_room(kr_fdout *o, size_t n) {
    if (o->failed) return nullptr;
    if (o->len + n > o->limit && !kr_fdout_flush(o)) return nullptr;
    return o->buf + o->len;
}

// Writes n bytes straight to fd, past the buffer (which must be empty or
// flushed first), for texts that already exist whole. false as above.
bool kr_fdout_write_all(kr_fdout *o, const char *s, size_t n);

#endif
