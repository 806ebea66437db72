// SPDX-License-Identifier: MIT
/* The tool's messages, its input, and the atomic in-place write. */
#define _XOPEN_SOURCE 700

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "kivrane.h"

FILE *out;
int color_on;
const char *where;

/* ---- messages ------------------------------------------------------------- */

/* Standard output first, so that a result and a message about the next
 * input come in the order they happened. */
static void begin_message(void) {
    if (out == stdout)
        fflush(stdout);
    fputs("kivrane: ", stderr);
    if (where)
        fprintf(stderr, "%s: ", where);
}

/* A library call failed: its message. A call that failed without one is
 * named as it is, with no guess at the reason. */
int fail_lib(const char *what) {
    const char *msg = json_last_error();
    /* The reader of our output went away: end as the Unix tools do, quietly
     * by the signal, not with a message nobody reads. */
    if (!strncmp(msg, "write failed: ", 14) && !strcmp(msg + 14, strerror(EPIPE))) {
        signal(SIGPIPE, SIG_DFL);
        raise(SIGPIPE);
    }
    begin_message();
    if (msg[0])
        fprintf(stderr, "%s\n", msg);
    else
        fprintf(stderr, "%s (the library gave no reason)\n", what);
    return ST_FAIL;
}

int fail_msg(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    begin_message();
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    return ST_FAIL;
}

void warn_msg(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    begin_message();
    fputs("warning: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

int fail_sys(const char *what, const char *name) {
    int e = errno;
    const char *saved = where;
    where = NULL; /* the file is named in the message itself */
    fail_msg("%s %s: %s", what, name, strerror(e));
    where = saved;
    return ST_FAIL;
}

/* ---- input ---------------------------------------------------------------- */

int is_stdin(const char *file) { return file == NULL || strcmp(file, "-") == 0; }

const char *input_name(const char *file) { return is_stdin(file) ? "standard input" : file; }

/* The whole of FILE (or standard input) as a NUL-terminated heap text; NULL
 * after a message. A NUL byte inside is refused: the library reads texts up to
 * their first NUL, which would silently drop the rest. */
char *read_input(const char *file) {
    int fd = is_stdin(file) ? STDIN_FILENO : open(file, O_RDONLY);
    if (fd < 0) {
        fail_sys("cannot open", file);
        return NULL;
    }
    size_t len = 0, cap = 65536;
    char *text = malloc(cap);
    for (;;) {
        if (text == NULL) {
            fail_msg("out of memory reading %s", input_name(file));
            break;
        }
        if (cap - len < 2) {
            char *grown = cap > ((size_t)-1) / 2 ? NULL : realloc(text, cap * 2);
            if (grown == NULL) {
                free(text);
                text = NULL;
                continue;
            }
            text = grown;
            cap *= 2;
        }
        ssize_t n = read(fd, text + len, cap - len - 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fail_sys("cannot read", input_name(file));
            free(text);
            text = NULL;
            break;
        }
        if (n == 0) {
            text[len] = '\0';
            break;
        }
        len += (size_t)n;
    }
    if (fd != STDIN_FILENO)
        close(fd);
    if (text != NULL && strlen(text) != len) {
        fail_msg("%s: NUL byte at offset %zu (not a text)", input_name(file), strlen(text));
        free(text);
        text = NULL;
    }
    return text;
}

int parse_text(const char *text, const char *file) {
    if (json_parse(text) == 0)
        return ST_OK;
    const char *saved = where;
    where = where ? where : input_name(file);
    fail_lib("cannot load");
    where = saved;
    return ST_FAIL;
}

int load_document(const char *file) {
    char *text = read_input(file);
    if (text == NULL)
        return ST_FAIL;
    int rc = parse_text(text, file);
    free(text);
    return rc;
}

static int blank(const char *s, size_t len) {
    for (size_t i = 0; i < len; i++)
        if (s[i] != ' ' && s[i] != '\t' && s[i] != '\r' && s[i] != '\f' && s[i] != '\v')
            return 0;
    return 1;
}

int each_line(const char *file, line_fn fn, void *ctx, int stop_on_fail, int any_ok) {
    FILE *f = is_stdin(file) ? stdin : fopen(file, "rb");
    if (f == NULL)
        return fail_sys("cannot open", file);
    char *line = NULL;
    size_t cap = 0;
    long lineno = 0;
    int worst = ST_OK, seen = 0;
    ssize_t n;
    errno = 0;
    while ((n = getline(&line, &cap, f)) >= 0) {
        lineno++;
        size_t len = (size_t)n;
        if (len > 0 && line[len - 1] == '\n')
            line[--len] = '\0';
        if (len > 0 && line[len - 1] == '\r')
            line[--len] = '\0';
        if (blank(line, len))
            continue;
        /* Messages about the line name it, as compilers and grep -n do. */
        char at[PATH_MAX + 32];
        snprintf(at, sizeof at, "%s:%ld", input_name(file), lineno);
        const char *saved = where;
        where = at;
        int rc = strlen(line) != len ? fail_msg("NUL byte at offset %zu (not a text)", strlen(line))
                                     : fn(ctx, line, len, lineno);
        where = saved;
        if (rc == ST_FAIL || worst == ST_FAIL)
            worst = ST_FAIL;
        else if (any_ok)
            worst = seen && worst == ST_OK ? ST_OK : rc;
        else if (rc == ST_NO)
            worst = ST_NO;
        seen = 1;
        if (rc == ST_FAIL && stop_on_fail)
            break;
        errno = 0;
    }
    if (n < 0 && ferror(f)) {
        fail_sys("cannot read", input_name(file));
        worst = ST_FAIL;
    }
    free(line);
    if (f != stdin)
        fclose(f);
    if (any_ok && !seen && worst == ST_OK)
        worst = ST_NO; /* no line, nothing found */
    return worst;
}

/* ---- the in-place write ----------------------------------------------------- */

/* The temporary file lives in a static buffer so that the signal handler can
 * remove it; tmp_live says whether there is one to remove. */
static char tmp_path[PATH_MAX + 32];
static volatile sig_atomic_t tmp_live;
static char *target;
static struct stat target_st;
static FILE *tmp_file;
static const int caught[] = {SIGINT, SIGTERM, SIGHUP};
static struct sigaction saved_actions[3];

static void on_signal(int sig) {
    if (tmp_live)
        unlink(tmp_path);
    signal(sig, SIG_DFL);
    raise(sig); /* dies of the signal, as the caller expects */
}

static void block_signals(sigset_t *old) {
    sigset_t set;
    sigemptyset(&set);
    for (size_t i = 0; i < sizeof caught / sizeof caught[0]; i++)
        sigaddset(&set, caught[i]);
    sigprocmask(SIG_BLOCK, &set, old);
}

static void end_inplace(void) {
    for (size_t i = 0; i < sizeof caught / sizeof caught[0]; i++)
        sigaction(caught[i], &saved_actions[i], NULL);
    free(target);
    target = NULL;
    tmp_file = NULL;
    out = stdout;
}

int inplace_begin(const char *file) {
    target = realpath(file, NULL); /* a symbolic link keeps pointing at the new text */
    if (target == NULL)
        return fail_sys("cannot resolve", file);
    if (stat(target, &target_st) != 0) {
        free(target);
        target = NULL;
        return fail_sys("cannot stat", file);
    }
    char *dcopy = strdup(target), *bcopy = strdup(target);
    if (dcopy == NULL || bcopy == NULL) {
        free(dcopy), free(bcopy), free(target);
        target = NULL;
        return fail_msg("out of memory");
    }
    int fits = snprintf(tmp_path, sizeof tmp_path, "%s/.%s.XXXXXX", dirname(dcopy), basename(bcopy)) <
               (int)sizeof tmp_path;
    free(bcopy);
    if (!fits) {
        free(dcopy), free(target);
        target = NULL;
        errno = ENAMETOOLONG;
        return fail_sys("cannot create a temporary file for", file);
    }

    /* A file size limit must make write fail, not kill us with a stray temporary file. */
    signal(SIGXFSZ, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof caught / sizeof caught[0]; i++)
        sigaction(caught[i], &sa, &saved_actions[i]);
    sigset_t old;
    block_signals(&old); /* the name is recorded before a signal can look at it */
    int fd = mkstemp(tmp_path);
    if (fd >= 0)
        tmp_live = 1;
    sigprocmask(SIG_SETMASK, &old, NULL);
    if (fd < 0) {
        fail_sys("cannot create a temporary file in", dirname(dcopy));
        free(dcopy);
        end_inplace();
        return ST_FAIL;
    }
    free(dcopy);
    tmp_file = fdopen(fd, "wb");
    if (tmp_file == NULL) {
        close(fd);
        inplace_abort();
        return fail_msg("out of memory");
    }
    out = tmp_file;
    return ST_OK;
}

void inplace_abort(void) {
    if (tmp_file)
        fclose(tmp_file);
    if (tmp_live)
        unlink(tmp_path);
    tmp_live = 0;
    end_inplace();
}

int inplace_commit(void) {
    int fd = fileno(tmp_file);
    int ok = 1;
    if (fflush(tmp_file) != 0 || ferror(tmp_file)) {
        if (errno == 0)
            errno = EIO;
        fail_sys("cannot write", tmp_path);
        ok = 0;
    }
    /* Keep the file's owner where we may (root, or a file of our own), then its mode. */
    if (ok && fchown(fd, target_st.st_uid, target_st.st_gid) != 0 && errno != EPERM) {
        fail_sys("cannot set the owner of", tmp_path);
        ok = 0;
    }
    if (ok && fchmod(fd, target_st.st_mode & 07777) != 0) {
        fail_sys("cannot set the mode of", tmp_path);
        ok = 0;
    }
    if (ok && fsync(fd) != 0) {
        fail_sys("cannot flush", tmp_path);
        ok = 0;
    }
    if (!ok) {
        inplace_abort();
        return ST_FAIL;
    }
    int closed = fclose(tmp_file);
    tmp_file = NULL;
    if (closed != 0) {
        fail_sys("cannot close", tmp_path);
        inplace_abort();
        return ST_FAIL;
    }
    sigset_t old;
    block_signals(&old);
    int renamed = rename(tmp_path, target);
    int e = errno;
    if (renamed == 0)
        tmp_live = 0;
    sigprocmask(SIG_SETMASK, &old, NULL);
    if (renamed != 0) {
        errno = e;
        fail_sys("cannot replace", target);
        inplace_abort();
        return ST_FAIL;
    }
    char *dcopy = strdup(target);
    int dfd = dcopy ? open(dirname(dcopy), O_RDONLY) : -1;
    if (dfd >= 0) { /* makes the rename itself durable; best effort */
        fsync(dfd);
        close(dfd);
    }
    free(dcopy);
    end_inplace();
    return ST_OK;
}

int write_out(const char *text, size_t len) { return fwrite(text, 1, len, out) == len ? 0 : -1; }
