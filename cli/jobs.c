// SPDX-License-Identifier: MIT
/* -j: work spread over worker threads, output in input order.
 *
 * The main thread reads the input and hands it out as tasks: a batch of the
 * lines of --lines, or one FILE of several. A worker runs a task on a
 * document of its own, its output going to a memory file and its messages
 * to memory, the place of each message in the output noted; the main thread
 * writes each task's output and messages out as they interleaved, task after
 * task in input order, and sums up the statuses as a run on one thread does.
 * At most a window of tasks is in flight, so memory stays bounded whatever
 * the size of the input. An input that makes a single task is run on the
 * main thread as it comes: no thread is started for it. */
#define _GNU_SOURCE /* memfd_create, sched_getaffinity */

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"

int jobs = 1;
_Thread_local struct spread *line_spread;

int cores_available(void) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

/* ---- what a task writes, held ---------------------------------------------- */

/* Where a message began: the output and the messages written before it. */
struct mark {
    off_t out_at;
    size_t err_at;
};

struct capture {
    int fd;    /* a memory file, written at its end */
    FILE *out; /* over fd */
    FILE *err; /* the messages, in err_buf */
    char *err_buf;
    size_t err_len;
    struct mark *marks;
    size_t nmarks, cap;
    /* held_trim: the output written without its first head and last tail
     * bytes, after prefix (when no message came between). */
    size_t head, tail;
    const char *prefix;
};

static _Thread_local struct capture *capturing;
static struct capture *consuming; /* the task whose keep_fn runs (main thread) */

static int capture_open(struct capture *c) {
    memset(c, 0, sizeof *c);
    c->fd = memfd_create("kivrane-job", MFD_CLOEXEC);
    if (c->fd < 0)
        return -1;
    /* The library's routes write to the descriptor and the tool through the
     * stream, flushed before each route: both where the descriptor stands. */
    if ((c->out = fdopen(c->fd, "w")) == NULL) {
        close(c->fd);
        return -1;
    }
    if ((c->err = open_memstream(&c->err_buf, &c->err_len)) == NULL) {
        fclose(c->out);
        c->out = NULL; /* not a capture to be taken over */
        return -1;
    }
    return 0;
}

static void capture_close(struct capture *c) {
    if (c->out == NULL)
        return;
    fclose(c->out);
    fclose(c->err);
    free(c->err_buf);
    free(c->marks);
    c->out = NULL;
}

void note_message(void) {
    struct capture *c = capturing;
    if (c == NULL || diag != c->err)
        return; /* not held, or a message going nowhere while a form is measured */
    if (c->nmarks == c->cap) {
        size_t cap = c->cap ? c->cap * 2 : 16;
        struct mark *grown = realloc(c->marks, cap * sizeof *grown);
        if (grown == NULL)
            return; /* the message then follows the one before it */
        c->marks = grown;
        c->cap = cap;
    }
    fflush(c->out);
    fflush(c->err);
    c->marks[c->nmarks].out_at = lseek(c->fd, 0, SEEK_CUR);
    c->marks[c->nmarks].err_at = c->err_len;
    c->nmarks++;
}

/* A failed write of held output: its errno, for the run's end to report. */
static int write_errno;

int held_write_failed(void) {
    if (write_errno)
        errno = write_errno;
    return write_errno != 0;
}

/* The bytes from..to of fd to standard output: by the kernel, page by page,
 * where it can (a file, a pipe); else read here and written. */
static void copy_out(int fd, off_t from, off_t to) {
    static int by_hand;
    static char buf[1 << 16];
    if (from >= to || write_errno)
        return;
    fflush(stdout);
    while (!by_hand && from < to) {
        ssize_t n = sendfile(STDOUT_FILENO, fd, &from, (size_t)(to - from));
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        if (n < 0 && errno != EINVAL && errno != ENOSYS && errno != EAGAIN) {
            write_errno = errno;
            return;
        }
        by_hand = 1; /* an output sendfile does not take (one opened to append, say) */
    }
    while (from < to) {
        size_t want = (size_t)(to - from) < sizeof buf ? (size_t)(to - from) : sizeof buf;
        ssize_t n = pread(fd, buf, want, from);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        fwrite(buf, 1, (size_t)n, stdout);
        from += n;
    }
}

/* On the main thread: what the task wrote, out and messages as they came;
 * the capture emptied for the next task. */
static void replay(struct capture *c, int keep) {
    fflush(c->out);
    fflush(c->err);
    if (keep) {
        off_t size = lseek(c->fd, 0, SEEK_CUR), at = 0;
        size_t first = c->nmarks ? c->marks[0].err_at : c->err_len;
        if (first > 0)
            fwrite(c->err_buf, 1, first, stderr);
        for (size_t i = 0; i < c->nmarks; i++) {
            copy_out(c->fd, at, c->marks[i].out_at);
            at = c->marks[i].out_at;
            size_t end = i + 1 < c->nmarks ? c->marks[i + 1].err_at : c->err_len;
            fflush(stdout);
            fwrite(c->err_buf + c->marks[i].err_at, 1, end - c->marks[i].err_at, stderr);
        }
        if (c->nmarks == 0 && c->prefix)
            fputs(c->prefix, stdout);
        if (c->nmarks == 0 && c->head + c->tail <= (size_t)size) {
            at = (off_t)c->head;
            size -= (off_t)c->tail;
        }
        copy_out(c->fd, at, size);
    }
    c->head = c->tail = 0;
    c->prefix = NULL;
    /* The next task writes over this one from the start, its pages reused
     * (a new page costs a fault and its zeroing). But into a pipe or a
     * socket sendfile hands the pages over by reference, and they must stay
     * as they are until read: the file is emptied then, as is one grown
     * large. */
    static int by_reference = -1;
    if (by_reference < 0) {
        struct stat st;
        by_reference = fstat(STDOUT_FILENO, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    }
    off_t end = lseek(c->fd, 0, SEEK_CUR);
    if (((by_reference && end > 0) || end > ((off_t)64 << 20)) && ftruncate(c->fd, 0) != 0)
        fail_sys("cannot empty", "a memory file");
    if (lseek(c->fd, 0, SEEK_SET) != 0)
        fail_sys("cannot rewind", "a memory file");
    rewind(c->err);
    fflush(c->err);
    c->nmarks = 0;
}

/* ---- tasks and the workers ------------------------------------------------- */

enum { TASK_LINES, TASK_FILE, TASK_CALL };

struct event {
    size_t at, len; /* the line in the batch's buf */
    long lineno;
    int kind;
    size_t nul_at;
    int rc;
};

struct files;

struct slot {
    struct capture cap;
    int done; /* under the pool's lock */
    int kind;
    struct args a; /* the run's arguments, as they were when the task was made */
    int last;      /* a.last after the task; -2 when the task left it */
    /* TASK_LINES */
    struct spread *spread;
    char *buf;
    size_t len, buf_cap;
    struct event *ev;
    size_t nev, ev_cap, nrun;
    /* TASK_FILE */
    struct files *files;
    int (*run)(struct args *a);
    int rc;
    /* TASK_CALL */
    void (*fn)(void *ctx, long i);
    int (*keep_fn)(void *ctx, long i); /* NULL: its output is written out */
    void (*done_fn)(void *ctx, long i);
    void *ctx;
    long index;
};

static struct {
    int ready, started, quit;
    int n;       /* workers running */
    int no_more; /* a worker could not be started: no more are tried */
    size_t stack;
    pthread_t *threads;
    kivrane_doc **docs;
    pthread_mutex_t mu;
    pthread_cond_t work, done;
    struct slot *slots;
    long window, produced, taken, consumed;
    int color;
} pool = {.mu = PTHREAD_MUTEX_INITIALIZER, .work = PTHREAD_COND_INITIALIZER, .done = PTHREAD_COND_INITIALIZER};

struct spread {
    struct args *a;
    line_fn fn;
    const char *file;
    int stop_on_fail, any_ok;
    struct slot *cur; /* the batch being filled */
    struct line_tally tally;
    int stopped;
};

struct files {
    struct args *a;
    int (*worse)(int so_far, int rc);
    int worst;
};

/* The slots of the window and their captures, once: 0, or -1 when they
 * cannot be had (the work then stays on the main thread). */
static int pool_ready(void) {
    if (pool.ready)
        return pool.ready > 0 ? 0 : -1;
    pool.ready = -1;
    /* Four tasks a worker: enough that none waits for the main thread to
     * write out the one before. Each task in flight holds a descriptor and
     * a worker up to three (its input, a memory file for a library route,
     * one for a from-csv piece): no more workers than the descriptors allow,
     * some kept back, so that a worker never fails to open its input where
     * one thread would not; none when there are too few. */
    struct rlimit files;
    long spare = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY ? (long)files.rlim_cur - 32
                                                                                          : 1L << 20;
    if (spare / 7 < 2)
        return -1;
    if (jobs > spare / 7)
        jobs = (int)(spare / 7);
    /* Under a limit of the address space, a worker's stack and what its
     * tasks hold (64 MiB each, a generous guess) come out of half of what is
     * left, the other half kept for the work one thread would do: a run
     * that fits on one thread never fails for the threads it started. */
    struct rlimit as;
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
        long long used = 0;
        FILE *statm = fopen("/proc/self/statm", "r");
        if (statm == NULL || fscanf(statm, "%lld", &used) != 1)
            used = 0;
        if (statm)
            fclose(statm);
        long long left = (long long)as.rlim_cur - used * sysconf(_SC_PAGESIZE);
        long long fit = left > 0 ? left / 2 / (64LL << 20) : 0;
        if (fit < 2)
            return -1;
        if (jobs > fit)
            jobs = (int)fit;
    }
    pool.window = (long)jobs * 4;
    pool.slots = calloc((size_t)pool.window, sizeof *pool.slots);
    if (pool.slots == NULL)
        return -1;
    pool.color = color_on;
    pool.ready = 1;
    return 0;
}

static void run_lines(struct slot *s);
static void run_file(struct slot *s);

/* Runs s where its output is held. */
static void run_held(struct slot *s) {
    struct capture *was = capturing;
    FILE *was_out = out, *was_diag = diag;
    const char *was_where = where;
    long long was_bytes = input_bytes;
    capturing = &s->cap;
    out = s->cap.out;
    diag = s->cap.err;
    where = NULL;
    input_bytes = -1;
    if (s->kind == TASK_LINES)
        run_lines(s);
    else if (s->kind == TASK_FILE)
        run_file(s);
    else
        s->fn(s->ctx, s->index);
    fflush(out);
    fflush(diag);
    capturing = was;
    out = was_out;
    diag = was_diag;
    where = was_where;
    input_bytes = was_bytes;
}

static _Thread_local int a_worker;

int jobs_on_worker(void) { return a_worker; }

static void *worker(void *arg) {
    pthread_setname_np(pthread_self(), "kivrane-job"); /* told apart in top and perf */
    a_worker = 1;
    doc = arg;
    color_on = pool.color;
    pthread_mutex_lock(&pool.mu);
    for (;;) {
        while (!pool.quit && pool.taken == pool.produced)
            pthread_cond_wait(&pool.work, &pool.mu);
        if (pool.taken == pool.produced)
            break;
        struct slot *s = &pool.slots[pool.taken++ % pool.window];
        pthread_mutex_unlock(&pool.mu);
        run_held(s);
        pthread_mutex_lock(&pool.mu);
        s->done = 1;
        pthread_cond_broadcast(&pool.done);
    }
    pthread_mutex_unlock(&pool.mu);
    elements_thread_end();
    return NULL;
}

/* Workers up to want (and -j), each with a document of its own made here;
 * one that cannot be had leaves its share to the others, or to the main
 * thread. */
static void add_workers(long want) {
    if (!pool.started) {
        pool.started = 1;
        pool.threads = calloc((size_t)jobs, sizeof *pool.threads);
        pool.docs = calloc((size_t)jobs, sizeof *pool.docs);
        /* A worker's stack is the main thread's, and 8 MiB at least: the
         * walks of a document nested a million levels deep are measured on
         * 8 MiB (glibc gives threads 2 MiB when the limit is unlimited). */
        struct rlimit lim;
        pool.stack = (size_t)8 << 20;
        if (getrlimit(RLIMIT_STACK, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur > pool.stack)
            pool.stack = lim.rlim_cur < ((rlim_t)1 << 30) ? (size_t)lim.rlim_cur : (size_t)1 << 30;
    }
    if (pool.threads == NULL || pool.docs == NULL) {
        pool.no_more = 1;
        return;
    }
    pthread_attr_t attr;
    int attr_made = pthread_attr_init(&attr) == 0, attr_ok = attr_made && pthread_attr_setstacksize(&attr, pool.stack) == 0;
    while (pool.n < jobs && pool.n < want) {
        kivrane_doc *d = kivrane_doc_new();
        if (d == NULL || pthread_create(&pool.threads[pool.n], attr_ok ? &attr : NULL, worker, d) != 0) {
            kivrane_doc_free(d);
            pool.no_more = 1;
            break;
        }
        pool.docs[pool.n++] = d;
    }
    if (attr_made)
        pthread_attr_destroy(&attr);
}

static void consume_slot(struct slot *s);

/* The oldest task in flight: done (by a worker, or here when there is
 * none), written out and its slot free again. */
static void consume_one(void) {
    struct slot *s = &pool.slots[pool.consumed % pool.window];
    if (pool.n == 0) {
        pthread_mutex_lock(&pool.mu);
        pool.taken++;
        pthread_mutex_unlock(&pool.mu);
        if (!pool.started && pool.produced - pool.consumed == 1 && s->kind != TASK_CALL) {
            /* The only task: as it comes, nothing held. */
            if (s->kind == TASK_LINES)
                run_lines(s);
            else
                run_file(s);
            s->done = -1;
        } else {
            run_held(s);
            s->done = 1;
        }
    } else {
        pthread_mutex_lock(&pool.mu);
        while (!s->done)
            pthread_cond_wait(&pool.done, &pool.mu);
        pthread_mutex_unlock(&pool.mu);
    }
    consume_slot(s);
    pool.consumed++;
}

/* jobs_each_held: no task is written out yet. */
static int holding;

/* The tasks already done, written out: output flows while the input is read. */
static void consume_ready(void) {
    while (!holding && pool.n > 0 && pool.consumed < pool.produced) {
        struct slot *s = &pool.slots[pool.consumed % pool.window];
        pthread_mutex_lock(&pool.mu);
        int done = s->done;
        pthread_mutex_unlock(&pool.mu);
        if (!done)
            return;
        consume_slot(s);
        pool.consumed++;
    }
}

static void drain(void) {
    while (pool.consumed < pool.produced)
        consume_one();
}

/* The slot for the next task, the oldest written out first when the window
 * is full; its capture is made when it is first used (a run of two small
 * tasks makes two). NULL when no capture can be had at all. */
static struct slot *take_slot(int kind) {
    while (pool.produced - pool.consumed >= pool.window)
        consume_one();
    struct slot *s = &pool.slots[pool.produced % pool.window];
    if (s->cap.out == NULL && capture_open(&s->cap) != 0) {
        /* No new one (descriptors or memory ran out): one already made
         * serves, once every task in flight is written out. */
        drain();
        long k = 0;
        while (k < pool.window && (pool.slots[k].cap.out == NULL || &pool.slots[k] == s))
            k++;
        if (k == pool.window)
            return NULL;
        s->cap = pool.slots[k].cap;
        memset(&pool.slots[k].cap, 0, sizeof pool.slots[k].cap);
    }
    s->kind = kind;
    s->done = 0;
    s->len = s->nev = s->nrun = 0;
    s->last = -2;
    return s;
}

static void submit(struct slot *s) {
    (void)s;
    pthread_mutex_lock(&pool.mu);
    pool.produced++;
    pthread_cond_signal(&pool.work);
    pthread_mutex_unlock(&pool.mu);
    /* A worker more while tasks wait for one: two small inputs start two
     * threads, not one for every core. */
    long waiting = pool.produced - pool.consumed;
    if ((pool.started || waiting >= 2) && pool.n < jobs && pool.n < waiting && !pool.no_more)
        add_workers(waiting);
    consume_ready();
}

void jobs_end(void) {
    if (pool.ready <= 0)
        return;
    drain();
    pthread_mutex_lock(&pool.mu);
    pool.quit = 1;
    pthread_cond_broadcast(&pool.work);
    pthread_mutex_unlock(&pool.mu);
    for (int i = 0; i < pool.n; i++) {
        pthread_join(pool.threads[i], NULL);
        kivrane_doc_free(pool.docs[i]);
    }
    free(pool.threads);
    free(pool.docs);
    for (long i = 0; i < pool.window; i++) {
        capture_close(&pool.slots[i].cap);
        free(pool.slots[i].buf);
        free(pool.slots[i].ev);
    }
    free(pool.slots);
    pool.slots = NULL;
    pool.ready = 0;
}

/* ---- lines ------------------------------------------------------------------- */

/* A batch is handed out at this many bytes or lines: large enough that its
 * hand-over costs little beside its work, small enough that every worker
 * soon has one. */
#define BATCH_BYTES ((size_t)256 << 10)
#define BATCH_LINES 2048

/* KIVRANE_TASK_BYTES=N in the environment hands a task out at N bytes
 * instead (for the tests: with 1, every line a task of its own, and pieces
 * of from-csv as small as its records allow). */
size_t task_bytes(size_t usual) {
    static size_t forced = (size_t)-1;
    if (forced == (size_t)-1) {
        const char *e = getenv("KIVRANE_TASK_BYTES");
        char *end;
        unsigned long long v = e && *e ? strtoull(e, &end, 10) : 0;
        forced = e && *e && *end == '\0' && v > 0 ? (size_t)v : 0;
    }
    return forced ? forced : usual;
}

struct spread *spread_new(struct args *a, line_fn fn, const char *file, int stop_on_fail, int any_ok) {
    if (jobs < 2 || pool_ready() != 0)
        return NULL;
    struct spread *s = calloc(1, sizeof *s);
    if (s == NULL)
        return NULL;
    *s = (struct spread){a, fn, file, stop_on_fail, any_ok, NULL, {ST_OK, 0}, 0};
    return s;
}

void spread_free(struct spread *s) { free(s); }

static int grow(void **p, size_t *cap, size_t need, size_t size) {
    if (need <= *cap)
        return 0;
    size_t c = *cap ? *cap : 64;
    while (c < need)
        c *= 2;
    void *grown = realloc(*p, c * size);
    if (grown == NULL)
        return -1;
    *p = grown;
    *cap = c;
    return 0;
}

static void batch_out(struct spread *sp) {
    if (sp->cur == NULL)
        return;
    struct slot *s = sp->cur;
    sp->cur = NULL;
    s->a = *sp->a;
    submit(s);
}

int spread_line(struct spread *sp, int kind, size_t nul_at, const char *text, size_t len, long lineno, char **own,
                size_t *own_cap) {
    int good = kind == LINE_GOOD;
    if (good && own && *own == text && len >= task_bytes(BATCH_BYTES)) {
        /* A long line gathered in a block of its own: the block becomes its
         * batch, not copied (a line of gigabytes is not held twice); the
         * batch's old block gathers the next lines. */
        batch_out(sp);
        struct slot *s = take_slot(TASK_LINES);
        if (s != NULL && grow((void **)&s->ev, &s->ev_cap, 1, sizeof *s->ev) == 0) {
            s->spread = sp;
            char *spare = s->buf;
            size_t spare_cap = s->buf_cap;
            s->buf = *own;
            s->buf_cap = *own_cap;
            *own = spare;
            *own_cap = spare_cap;
            s->ev[0] = (struct event){0, len, lineno, kind, nul_at, ST_OK};
            s->nev = 1;
            s->len = len + 1;
            sp->cur = s;
            batch_out(sp);
            return ST_OK;
        }
        if (s != NULL)
            sp->cur = s, s->spread = sp; /* the usual way, then */
    }
    if (sp->cur == NULL && (sp->cur = take_slot(TASK_LINES)) != NULL)
        sp->cur->spread = sp;
    struct slot *s = sp->cur;
    if (s == NULL || grow((void **)&s->ev, &s->ev_cap, s->nev + 1, sizeof *s->ev) != 0 ||
        (good && grow((void **)&s->buf, &s->buf_cap, s->len + len + 1, 1) != 0)) {
        /* No room for the line: everything before it written out, then its
         * message here, as for a line too long for the memory there is. */
        spread_wait(sp);
        if (!sp->stopped) {
            int rc = line_run(sp->file, LINE_MEMORY, 0, NULL, NULL, NULL, 0, lineno);
            line_tally(&sp->tally, rc, sp->any_ok);
            sp->stopped = sp->stop_on_fail;
        }
        return ST_OK;
    }
    struct event *e = &s->ev[s->nev++];
    *e = (struct event){s->len, good ? len : 0, lineno, kind, nul_at, ST_OK};
    if (good) {
        memcpy(s->buf + s->len, text, len);
        s->buf[s->len + len] = '\0';
        s->len += len + 1;
    }
    if (s->len >= task_bytes(BATCH_BYTES) || s->nev >= BATCH_LINES)
        batch_out(sp);
    return ST_OK;
}

int spread_stopped(struct spread *sp) { return sp->stopped; }

void spread_pause(struct spread *sp, int fd) {
    batch_out(sp); /* the lines so far to the workers */
    /* A writer a little slower than the reader soon has more: only an input
     * still silent after a while has its lines waited for and written out. */
    struct pollfd more = {fd, POLLIN, 0};
    if (poll(&more, 1, 20) == 0)
        drain();
    else
        consume_ready();
}

void spread_wait(struct spread *sp) {
    batch_out(sp);
    drain();
}

void spread_end(struct spread *sp, struct line_tally *t) {
    spread_wait(sp);
    *t = sp->tally;
}

static void run_lines(struct slot *s) {
    struct spread *sp = s->spread;
    struct args local = s->a;
    local.last = -2;
    for (size_t i = 0; i < s->nev; i++) {
        struct event *e = &s->ev[i];
        char *text = e->kind == LINE_GOOD ? s->buf + e->at : NULL;
        e->rc = line_run(sp->file, e->kind, e->nul_at, sp->fn, &local, text, e->len, e->lineno);
        s->nrun = i + 1;
        if (sp->stop_on_fail && e->rc == ST_FAIL)
            break; /* the lines after it are not run, as none would be read */
    }
    s->last = local.last;
}

static void consume_lines(struct slot *s) {
    struct spread *sp = s->spread;
    int keep = !sp->stopped;
    if (s->done > 0)
        replay(&s->cap, keep);
    if (!keep)
        return;
    for (size_t i = 0; i < s->nrun; i++) {
        if (s->ev[i].kind == LINE_CUT)
            continue; /* a message about the line before, not a line */
        line_tally(&sp->tally, s->ev[i].rc, sp->any_ok);
        if (sp->stop_on_fail && s->ev[i].rc == ST_FAIL)
            sp->stopped = 1;
    }
    if (s->last != -2)
        sp->a->last = s->last;
}

/* ---- files ------------------------------------------------------------------- */

static void run_file(struct slot *s) {
    struct args local = s->a;
    local.last = -2;
    s->rc = s->run(&local);
    s->last = local.last;
}

static void consume_file(struct slot *s) {
    struct files *f = s->files;
    if (s->done > 0)
        replay(&s->cap, 1);
    f->worst = f->worst < 0 ? s->rc : f->worse(f->worst, s->rc);
    if (s->last != -2)
        f->a->last = s->last;
}

int spread_files(struct args *a, int (*run)(struct args *a), int (*worse)(int so_far, int rc)) {
    if (jobs < 2 || pool_ready() != 0)
        return -1;
    struct files f = {a, worse, -1};
    for (int i = 0; i < a->nfiles; i++) {
        struct slot *s = take_slot(TASK_FILE);
        if (s == NULL) { /* nothing can be held: the files in turn, here */
            drain();
            struct args one = *a;
            one.file = a->files[i];
            one.shown = a->nfiles > 1 ? input_name(a->files[i]) : NULL;
            int rc = run(&one);
            f.worst = f.worst < 0 ? rc : worse(f.worst, rc);
            a->last = one.last;
            continue;
        }
        s->a = *a;
        s->a.file = a->files[i];
        s->a.shown = a->nfiles > 1 ? input_name(a->files[i]) : NULL;
        s->files = &f;
        s->run = run;
        submit(s);
    }
    drain();
    return f.worst;
}

static void consume_slot(struct slot *s) {
    if (s->kind == TASK_LINES) {
        consume_lines(s);
    } else if (s->kind == TASK_FILE) {
        consume_file(s);
    } else {
        consuming = &s->cap;
        int keep = s->keep_fn ? s->keep_fn(s->ctx, s->index) : 1;
        consuming = NULL;
        replay(&s->cap, keep);
        if (s->done_fn)
            s->done_fn(s->ctx, s->index);
    }
}

/* ---- calls ------------------------------------------------------------------- */

int jobs_each(long n, void (*fn)(void *ctx, long i), void *ctx, void (*done)(void *ctx, long i)) {
    if (jobs < 2 || pool_ready() != 0)
        return -1;
    for (long i = 0; i < n; i++) {
        struct slot *s = take_slot(TASK_CALL);
        if (s == NULL) {
            if (i == 0)
                return -1; /* nothing can be held, nothing has run */
            drain(); /* never: the first task's capture serves every other */
            return -1;
        }
        s->fn = fn;
        s->keep_fn = NULL;
        s->done_fn = done;
        s->ctx = ctx;
        s->index = i;
        submit(s);
    }
    drain();
    return 0;
}

long jobs_window(void) { return jobs < 2 || pool_ready() != 0 ? 0 : pool.window; }

static int held_verdict;
static int keep_verdict(void *ctx, long i) {
    (void)ctx, (void)i;
    return held_verdict;
}

int jobs_each_held(long n, void (*fn)(void *ctx, long i), void *ctx, int (*keep)(void *ctx)) {
    if (jobs < 2 || pool_ready() != 0 || n > pool.window)
        return -1;
    drain(); /* the window all free: taking a slot writes nothing out */
    held_verdict = 0; /* a slot short of a capture drains the window: what it held is dropped */
    holding = 1;
    long first = pool.produced, made = 0;
    for (; made < n; made++) {
        struct slot *s = take_slot(TASK_CALL);
        if (s == NULL)
            break;
        s->fn = fn;
        s->keep_fn = keep_verdict;
        s->done_fn = NULL;
        s->ctx = ctx;
        s->index = made;
        submit(s);
    }
    /* Every task done (here, when there is no worker), then all kept or none. */
    for (long k = first; k < pool.produced; k++) {
        struct slot *s = &pool.slots[k % pool.window];
        if (pool.n == 0) {
            pthread_mutex_lock(&pool.mu);
            pool.taken++;
            pthread_mutex_unlock(&pool.mu);
            run_held(s);
            s->done = 1;
            continue;
        }
        pthread_mutex_lock(&pool.mu);
        while (!s->done)
            pthread_cond_wait(&pool.done, &pool.mu);
        pthread_mutex_unlock(&pool.mu);
    }
    held_verdict = made == n && keep(ctx);
    holding = 0;
    drain();
    return made == n ? 0 : -1;
}

void held_trim(size_t head, size_t tail, const char *prefix) {
    if (capturing == NULL)
        return;
    capturing->head = head;
    capturing->tail = tail;
    capturing->prefix = prefix;
}

int jobs_task(void (*fn)(void *ctx, long i), int (*keep)(void *ctx, long i), void (*done)(void *ctx, long i),
              void *ctx) {
    if (jobs < 2 || pool_ready() != 0)
        return -1;
    struct slot *s = take_slot(TASK_CALL);
    if (s == NULL)
        return -1;
    s->fn = fn;
    s->keep_fn = keep;
    s->done_fn = done;
    s->ctx = ctx;
    s->index = 0;
    submit(s);
    return 0;
}

int jobs_busy(void) { return capturing != NULL || pool.produced != pool.consumed; }

void jobs_settle(void) {
    if (pool.ready > 0)
        drain();
}

void held_trim_consumed(size_t head, size_t tail, const char *prefix) {
    if (consuming == NULL)
        return;
    consuming->head = head;
    consuming->tail = tail;
    consuming->prefix = prefix;
}
