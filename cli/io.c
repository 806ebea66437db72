// SPDX-License-Identifier: MIT
/* The tool's messages, its input, the library's descriptor routes read back
 * as they write, and the clean-up of an in-place save that a signal ends. */
#define _GNU_SOURCE /* memfd_create */

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "kivrane.h"
#include "kivrane_stream.h"

_Thread_local kivrane_doc *doc;
_Thread_local FILE *out;
_Thread_local int color_on;
_Thread_local const char *where;
_Thread_local long long input_bytes = -1;
_Thread_local FILE *diag;

/* Under each_line the outputs are those of one line: small, and many. A
 * thread and a pipe for each would cost far more than the work, so the
 * route writes into a memory file instead, read back once it is done. */
static _Thread_local int line_outputs;

void small_outputs(int on) { line_outputs = on; }

/* ---- messages ------------------------------------------------------------- */

/* Standard output first, so that a result and a message about the next
 * input come in the order they happened. */
static void begin_message(void) {
    if (out == stdout)
        fflush(stdout);
    note_message();
    fputs("kivrane: ", diag);
    if (where)
        fprintf(diag, "%s: ", where);
}

/* A library call failed: its message. A call that failed without one is
 * named as it is, with no guess at the reason. */
int fail_output(const char *what) {
    const char *msg = kivrane_error(doc);
    if (strncmp(msg, "write failed: ", 14) != 0)
        return fail_lib(what);
    /* The reader of our output went away: end as the Unix tools do, quietly
     * by the signal, not with a message nobody reads. */
    if (!strcmp(msg + 14, strerror(EPIPE))) {
        signal(SIGPIPE, SIG_DFL);
        raise(SIGPIPE);
    }
    const char *saved = where;
    where = NULL;
    fail_msg("cannot write standard output: %s", msg + 14);
    where = saved;
    return ST_FAIL;
}

int fail_lib(const char *what) {
    const char *msg = kivrane_error(doc);
    begin_message();
    if (msg[0])
        fprintf(diag, "%s\n", msg);
    else
        fprintf(diag, "%s (the library gave no reason)\n", what);
    return ST_FAIL;
}

int fail_msg(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    begin_message();
    vfprintf(diag, fmt, ap);
    fputc('\n', diag);
    va_end(ap);
    return ST_FAIL;
}

int fail_sys(const char *what, const char *name) {
    int e = errno;
    const char *saved = where;
    where = NULL; /* the file is named in the message itself */
    fail_msg("%s %s: %s", what, name, strerror(e));
    where = saved;
    return ST_FAIL;
}

/* ---- a stream that counts -------------------------------------------------- */

static ssize_t count_write(void *cookie, const char *buf, size_t size) {
    (void)buf;
    struct counter *c = cookie;
    c->bytes += (long long)size;
    if (c->bytes > c->up_to) {
        c->stopped = 1;
        return -1; /* the writer sees an error and stops */
    }
    return (ssize_t)size;
}

FILE *counting_stream(struct counter *c) {
    cookie_io_functions_t io = {NULL, count_write, NULL, NULL};
    c->bytes = 0;
    c->stopped = 0;
    return fopencookie(c, "w", io);
}

/* ---- input ---------------------------------------------------------------- */

int is_stdin(const char *file) { return file == NULL || strcmp(file, "-") == 0; }

const char *input_name(const char *file) { return is_stdin(file) ? "standard input" : file; }

/* Every text read_input gives starts a block whose header says how it was
 * made: the length of its mapping, or 0 for a malloc block (16 bytes, so the
 * text stays aligned as malloc's is). */
struct text_block {
    size_t map, pad;
};

#define HUGE_PAGE ((size_t)2 << 20)
/* From this size on a text gets a mapping of its own, in huge pages where the
 * system allows: a 600 KB text then takes one page fault instead of 150, and
 * here one small fault costs about what zeroing a whole huge page does (0.5
 * ms for 600 KB of small pages against 0.09 ms for a huge one). Below it,
 * malloc's memory serves as well. */
#ifdef KR_SIMPLE
#define MAPPED_FROM SIZE_MAX /* malloc's blocks alone */
#else
#define MAPPED_FROM ((size_t)256 << 10)
#endif

static size_t map_length(size_t need) { return (need + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1); }

/* KR_SIMPLE gives no advice: small pages only. */
static void advise_huge(void *at, size_t len) {
#if defined(MADV_HUGEPAGE) && !defined(KR_SIMPLE)
    (void)madvise(at, len, MADV_HUGEPAGE); /* ignored where there are none */
#else
    (void)at;
    (void)len;
#endif
}

/* A block for cap bytes of text; NULL when memory runs out. */
static char *block_new(size_t cap) {
    if (cap > SIZE_MAX - sizeof(struct text_block) - 2 * HUGE_PAGE)
        return NULL;
    size_t need = cap + sizeof(struct text_block);
    struct text_block *b;
    if (cap >= MAPPED_FROM) {
        /* One huge page more than needed, then the ends trimmed, so that the
         * block starts on a huge page boundary. */
        size_t len = map_length(need);
        char *raw = mmap(NULL, len + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED)
            return NULL;
        char *at = (char *)(((uintptr_t)raw + HUGE_PAGE - 1) & ~(uintptr_t)(HUGE_PAGE - 1));
        if (at > raw)
            munmap(raw, (size_t)(at - raw));
        if (at + len < raw + len + HUGE_PAGE)
            munmap(at + len, (size_t)(raw + len + HUGE_PAGE - (at + len)));
        advise_huge(at, len);
        b = (struct text_block *)(void *)at;
        b->map = len;
    } else {
        b = malloc(need);
        if (b == NULL)
            return NULL;
        b->map = 0;
    }
    return (char *)(b + 1);
}

void free_input(char *text) {
    if (text == NULL)
        return;
    struct text_block *b = (struct text_block *)(void *)text - 1;
    if (b->map)
        munmap(b, b->map);
    else
        free(b);
}

/* The block of text (len bytes used) grown to cap bytes; NULL (text freed)
 * when memory runs out. A mapping moves without a copy. */
static char *block_grow(char *text, size_t len, size_t cap) {
    struct text_block *b = (struct text_block *)(void *)text - 1;
    if (cap > SIZE_MAX - sizeof(struct text_block) - 2 * HUGE_PAGE) {
        free_input(text);
        return NULL;
    }
    size_t need = cap + sizeof(struct text_block);
    if (b->map) {
        size_t len_map = map_length(need);
        void *moved = mremap(b, b->map, len_map, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) {
            free_input(text);
            return NULL;
        }
        advise_huge(moved, len_map);
        b = moved;
        b->map = len_map;
        return (char *)(b + 1);
    }
    if (cap < MAPPED_FROM) {
        struct text_block *grown = realloc(b, need);
        if (grown == NULL)
            free(b);
        return grown ? (char *)(grown + 1) : NULL;
    }
    char *mapped = block_new(cap);
    if (mapped != NULL)
        memcpy(mapped, text, len);
    free(b);
    return mapped;
}

/* The whole of FILE (or standard input) as a NUL-terminated text, to be
 * freed with free_input; NULL after a message. A NUL byte inside is refused:
 * the library reads texts up to their first NUL, which would silently drop
 * the rest. */
char *read_input(const char *file) {
    int fd = is_stdin(file) ? STDIN_FILENO : open(file, O_RDONLY);
    if (fd < 0) {
        fail_sys("cannot open", file);
        return NULL;
    }
    /* A regular file is read into one block of its size: no copies as it grows. */
    struct stat st;
    size_t len = 0, cap = 65536;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (unsigned long long)st.st_size + 2 > cap)
        cap = (size_t)st.st_size + 2;
    char *text = block_new(cap);
    for (;;) {
        if (text == NULL) {
            fail_msg("out of memory reading %s", input_name(file));
            break;
        }
        if (cap - len < 2) {
            text = cap > ((size_t)-1) / 2 ? (free_input(text), NULL) : block_grow(text, len, cap * 2);
            cap *= 2;
            continue;
        }
        ssize_t n = read(fd, text + len, cap - len - 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fail_sys("cannot read", input_name(file));
            free_input(text);
            text = NULL;
            break;
        }
        if (n == 0) {
            text[len] = '\0';
            break;
        }
        /* Checked as it comes: an input with no end (/dev/zero) fails at its
         * first block, not when memory runs out. */
        const char *nul = memchr(text + len, '\0', (size_t)n);
        if (nul != NULL) {
            fail_msg("%s: NUL byte at offset %zu (not a text)", input_name(file), (size_t)(nul - text));
            free_input(text);
            text = NULL;
            break;
        }
        len += (size_t)n;
    }
    if (fd != STDIN_FILENO)
        close(fd);
    return text;
}

int load_failed(const char *file) {
    const char *saved = where;
    where = where ? where : input_name(file);
    fail_lib("cannot load");
    where = saved;
    return ST_FAIL;
}

/* Numbers beyond 64 bits or a double's range are kept as they are written,
 * here as in load_document: a tool rewriting a file changes nothing it was
 * not asked to. A byte-order mark is skipped; --comments and --json5 add
 * their dialects. */
int read_flags = KIVRANE_PARSE_EXACT_NUMBERS | KIVRANE_PARSE_BOM;

const char *skip_bom(const char *text) { return strncmp(text, "\xEF\xBB\xBF", 3) == 0 ? text + 3 : text; }

int parse_text(const char *text, const char *file) {
    return kivrane_parse_opts(doc, text, read_flags) == 0 ? ST_OK : load_failed(file);
}

/* The library reads the descriptor itself: a file is then parsed in place,
 * never copied whole (its messages for a NUL byte and a failed read are the
 * ones read_input gives). */
int open_input(const char *file) {
    int fd = is_stdin(file) ? STDIN_FILENO : open(file, O_RDONLY);
    if (fd < 0) {
        fail_sys("cannot open", file);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        fail_sys("cannot read", file);
        return -1;
    }
    return fd;
}

/* The bytes fd holds from where it stands, or -1 when that cannot be known. */
long long input_size(int fd) {
    struct stat st;
    off_t at = lseek(fd, 0, SEEK_CUR);
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at >= 0 && st.st_size >= at ? (long long)(st.st_size - at) : -1;
}

int load_document(const char *file) {
    int fd = open_input(file);
    if (fd < 0)
        return ST_FAIL;
    input_bytes = input_size(fd);
    /* The tool owns its process: a large file may be read with helper threads. */
    int rc = kivrane_parse_fd_opts(doc, fd, read_flags | KIVRANE_PARSE_THREADS);
    if (fd != STDIN_FILENO)
        close(fd);
    return rc == 0 ? ST_OK : load_failed(file);
}

static int blank(const char *s, size_t len) {
    for (size_t i = 0; i < len; i++)
        if (s[i] != ' ' && s[i] != '\t' && s[i] != '\r' && s[i] != '\f' && s[i] != '\v')
            return 0;
    return 1;
}

/* The reading of one input line by line. A line is handed over in place
 * where it lies whole in the block just read, else gathered in line. */
struct lines {
    const char *file;
    line_fn fn;
    void *ctx;
    int any_ok;
    char *line;
    size_t len, cap;
    long lineno;
    struct line_tally tally;
    /* A line that cannot be had: LINE_NUL, its first NUL byte at nul_at
     * within it; LINE_MEMORY, it outgrew the memory there is. Its rest is
     * skipped, not kept: skipped counts the bytes passed over so far. */
    int bad;
    size_t nul_at;
    unsigned long long skipped;
};

/* Past a bad line, reading goes on to its end however far that is in an
 * input that ends (a regular file); one that may never end (a device such
 * as /dev/zero, a pipe) is given up this far past the fault. */
#define SKIP_LIMIT ((unsigned long long)1 << 30)

int line_run(const char *file, int kind, size_t nul_at, line_fn fn, void *ctx, char *text, size_t len, long lineno) {
    /* Messages about a line name it, as compilers and grep -n do. */
    char at[PATH_MAX + 32];
    snprintf(at, sizeof at, "%s:%ld", input_name(file), lineno);
    const char *saved = where;
    where = at;
    line_outputs = 1;
    int rc = kind == LINE_NUL      ? fail_msg("NUL byte at offset %zu (not a text)", nul_at)
             : kind == LINE_MEMORY ? fail_msg("out of memory")
             : kind == LINE_CUT ? fail_msg("no line end in the 1 GiB after it: the rest of %s is not read", input_name(file))
                                : fn(ctx, text, len, lineno);
    line_outputs = 0;
    where = saved;
    return rc;
}

void line_tally(struct line_tally *t, int rc, int any_ok) {
    if (rc == ST_FAIL || t->worst == ST_FAIL)
        t->worst = ST_FAIL;
    else if (any_ok)
        t->worst = t->seen && t->worst == ST_OK ? ST_OK : rc;
    else if (rc == ST_NO)
        t->worst = ST_NO;
    t->seen = 1;
}

/* The line at hand (text, len bytes, a NUL byte after them; or the bad one)
 * is complete: hands it over and counts its status (or, spread over
 * threads, hands it to a batch, counted when its batch is done). */
static int line_done(struct lines *st, char *text, size_t len) {
    st->lineno++;
    int bad = st->bad;
    st->bad = LINE_GOOD;
    st->len = 0;
    st->skipped = 0;
    if (len > 0 && text[len - 1] == '\r')
        text[--len] = '\0';
    if (!bad && blank(text, len))
        return ST_OK;
    if (line_spread)
        return spread_line(line_spread, bad, st->nul_at, text, len, st->lineno, &st->line, &st->cap);
    int rc = line_run(st->file, bad, st->nul_at, st->fn, st->ctx, text, len, st->lineno);
    line_tally(&st->tally, rc, st->any_ok);
    return rc;
}

/* Adds n bytes to the line being gathered (keeping room for a NUL after
 * them); a line that cannot grow is given up as LINE_MEMORY, its memory
 * given back for the lines after it. */
static void line_add(struct lines *st, const char *p, size_t n) {
    if (st->cap - st->len <= n) {
        size_t cap = st->cap ? st->cap : 256;
        while (cap - st->len <= n && cap <= SIZE_MAX / 2)
            cap *= 2;
        char *grown = cap - st->len > n ? realloc(st->line, cap) : NULL;
        if (grown == NULL) {
            free(st->line);
            st->line = NULL;
            st->cap = st->len = 0;
            st->bad = LINE_MEMORY;
            return;
        }
        st->line = grown;
        st->cap = cap;
    }
    memcpy(st->line + st->len, p, n);
    st->len += n;
    st->line[st->len] = '\0';
}

int each_line(const char *file, line_fn fn, void *ctx, int stop_on_fail, int any_ok) {
    int fd = is_stdin(file) ? STDIN_FILENO : open(file, O_RDONLY);
    if (fd < 0)
        return fail_sys("cannot open", file);
    struct stat sb;
    int ends = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
    enum { BLOCK = 1 << 16 };
    char *block = malloc(BLOCK);
    struct lines st = {.file = file, .fn = fn, .ctx = ctx, .any_ok = any_ok, .tally = {ST_OK, 0}};
    int stop = 0, failed = 0; /* failed: the reading itself */
    if (block == NULL) {
        failed = fail_msg("out of memory");
        stop = 1;
    }
    while (!stop) {
        /* A stream that has nothing more yet (a pipe fed as it goes, such as
         * tail -f): the lines read so far get done and written out, as they
         * would be on one thread, rather than wait for more. */
        struct pollfd more = {fd, POLLIN, 0};
        if (line_spread && !ends && poll(&more, 1, 0) == 0)
            spread_pause(line_spread, fd);
        ssize_t n = read(fd, block, BLOCK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (line_spread) /* the lines read so far have their say first */
                spread_wait(line_spread);
            failed = fail_sys("cannot read", input_name(file));
            break;
        }
        if (n == 0) {
            if (st.len > 0 || st.bad) /* a last line without its line feed */
                line_done(&st, st.line, st.len);
            break;
        }
        for (char *p = block, *end = block + n; p < end && !stop;) {
            char *nl = memchr(p, '\n', (size_t)(end - p));
            size_t part = (size_t)((nl ? nl : end) - p);
            char *whole = NULL;
            if (st.bad) {
                st.skipped += part;
            } else {
                const char *nul = memchr(p, '\0', part);
                if (nul != NULL) { /* no text: the line is not kept from here on */
                    st.bad = LINE_NUL;
                    st.nul_at = st.len + (size_t)(nul - p);
                    st.skipped = part - (size_t)(nul - p);
                } else if (nl && st.len == 0) {
                    whole = p;
                } else {
                    line_add(&st, p, part);
                }
            }
            /* The first bad line ends the reading under stop_on_fail: no
             * need to look for its end. */
            if (st.bad && stop_on_fail) {
                line_done(&st, NULL, 0);
                stop = 1;
            } else if (nl) {
                if (whole)
                    *nl = '\0';
                int rc = whole ? line_done(&st, whole, part) : line_done(&st, st.line, st.len);
                stop = rc == ST_FAIL && stop_on_fail;
            } else if (st.bad && !ends && st.skipped > SKIP_LIMIT) {
                line_done(&st, NULL, 0);
                /* the line just reported; its message is no status of its own */
                if (line_spread)
                    spread_line(line_spread, LINE_CUT, 0, NULL, 0, st.lineno, NULL, NULL);
                else
                    line_run(file, LINE_CUT, 0, NULL, NULL, NULL, 0, st.lineno);
                stop = 1;
            }
            if (line_spread && stop_on_fail && spread_stopped(line_spread))
                stop = 1; /* a line already done failed */
            p = nl ? nl + 1 : end;
        }
    }
    if (line_spread)
        spread_end(line_spread, &st.tally);
    free(block);
    free(st.line);
    if (fd != STDIN_FILENO)
        close(fd);
    if (failed)
        return ST_FAIL;
    if (any_ok && !st.tally.seen && st.tally.worst == ST_OK)
        st.tally.worst = ST_NO; /* no line, nothing found */
    return st.tally.worst;
}

/* ---- library routes through a pipe ---------------------------------------- */

/* The route runs on a thread of its own, writing into the pipe, while this
 * thread reads the other end: the output streams in constant memory however
 * large it is. While the route runs, only its thread calls the caller's
 * document. */
struct pipe_job {
    route_fn route;
    void *ctx;
    int fd;
    long long result;
    kivrane_doc *doc;
};

static void *pipe_worker(void *arg) {
    struct pipe_job *job = arg;
    doc = job->doc;
    job->result = job->route(job->fd, job->ctx);
    close(job->fd);
    return NULL;
}

static long long through_memory(route_fn route, void *rctx, chunk_fn consume, void *cctx, int *consumer_rc) {
    static _Thread_local int fd = -1;
    if (fd < 0 && (fd = memfd_create("kivrane-line", MFD_CLOEXEC)) < 0) {
        fail_sys("cannot make", "a memory file");
        *consumer_rc = ST_FAIL;
        return -1;
    }
    /* The file is emptied only now and then: its pages are reused, which
     * costs far less than giving them back after every line. Only this
     * function moves its offset, so where the last route stopped is kept
     * here rather than asked for (a system call an element counts). */
    static _Thread_local off_t last_end; /* the file's, of this thread */
    off_t at = last_end;
    if (at > (64 << 20) && (ftruncate(fd, 0) != 0 || (at = lseek(fd, 0, SEEK_SET)) != 0)) {
        fail_sys("cannot reset", "the memory file");
        *consumer_rc = ST_FAIL;
        return -1;
    }
    long long result = route(fd, rctx);
    off_t end = lseek(fd, 0, SEEK_CUR);
    last_end = end < 0 ? at : end;
    char buf[1 << 16]; /* on the stack, as in through_pipe */
    while (at < end) {
        ssize_t n = pread(fd, buf, (size_t)(end - at) < sizeof buf ? (size_t)(end - at) : sizeof buf, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        at += n;
        int rc = consume(cctx, buf, (size_t)n);
        if (rc != ST_OK) {
            *consumer_rc = rc;
            break;
        }
    }
    return result;
}

long long through_pipe(route_fn route, void *rctx, chunk_fn consume, void *cctx, int *consumer_rc) {
    int fds[2];
    *consumer_rc = ST_OK;
    if (line_outputs)
        return through_memory(route, rctx, consume, cctx, consumer_rc);
    if (pipe(fds) != 0) {
        fail_sys("cannot make", "a pipe");
        *consumer_rc = ST_FAIL;
        return -1;
    }
    struct pipe_job job = {route, rctx, fds[1], -1, doc};
    pthread_t worker;
    if (pthread_create(&worker, NULL, pipe_worker, &job) != 0) {
        close(fds[0]), close(fds[1]);
        *consumer_rc = fail_msg("cannot start a thread");
        return -1;
    }
    char buf[1 << 16]; /* on the stack: a thread-local block this size would cost every thread */
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        int rc = consume(cctx, buf, (size_t)n);
        if (rc != ST_OK) { /* stop reading: the route's next write fails and it stops */
            *consumer_rc = rc;
            break;
        }
    }
    close(fds[0]);
    pthread_join(worker, NULL);
    return job.result;
}


static void on_signal(int sig) {
    json_save_cleanup(); /* async-signal-safe: one unlink */
    signal(sig, SIG_DFL);
    raise(sig); /* dies of the signal, as the caller expects */
}

void clean_up_on_signals(void) {
    static const int caught[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof caught / sizeof caught[0]; i++)
        sigaction(caught[i], &sa, NULL);
    /* A file size limit must make the write fail, not kill us with a stray
     * temporary file. */
    signal(SIGXFSZ, SIG_IGN);
}
