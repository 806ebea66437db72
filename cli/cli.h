// SPDX-License-Identifier: MIT
/* What the parts of the kivrane tool share: the parsed arguments, the
 * statuses commands return, the output stream and the printer. */
#ifndef KIVRANE_CLI_H
#define KIVRANE_CLI_H

#include <stddef.h>
#include <stdio.h>

#include "kivrane_doc.h"

/* A command returns ST_OK, ST_NO (the answer is no: the documents differ,
 * nothing was found, a text is not valid or not formatted) or ST_FAIL
 * (trouble, its message written). main turns ST_FAIL into 1, or into 2 for
 * the commands whose 1 already means "no", as diff(1) and grep(1) do. */
enum { ST_OK = 0, ST_NO = 1, ST_USAGE = 2, ST_FAIL = 3 };

struct layout {
    int pretty;    /* 0: minified */
    int sort_keys; /* keys of every object in byte order, as the library sorts */
    int indent;    /* spaces per level when pretty (1 to 8) */
    int tab;       /* one tab per level instead */
    int given;     /* an output option was given */
    int no_newline; /* no line feed after the text (an in-place edit of a file without one) */
};

struct args {
    const char *operand[2]; /* the command's own arguments, in order */
    int noperands;
    const char *const *files; /* the FILE arguments; none: standard input */
    int nfiles;
    const char *file;  /* the input at hand, NULL for standard input */
    const char *shown; /* the name results are prefixed with, NULL for none */
    long lineno;       /* with --lines: the line at hand */
    char *text;        /* commands that read the text themselves get it here */
    void *state;       /* a command's own, while its rows come */
    struct layout layout;
    const char *search_mode;
    const char *query; /* --query of set and delete: the places to edit */
    int in_place, check, json, jsonl, paths, array, raw, text_value;
    int lines, strict, strings, rename_duplicates;
    int ignore_case; /* search -y/--ignore-case */
    int keep_look;   /* an edit: -i writes the file in the layout it had */
    int slurp, null_input, exit_status;
    int last; /* -e: the last output: -1 none, 0 false or null, 1 anything else */
    int force;       /* --force: write a pretty form however large */
    int merge_patch; /* patch --merge */
    int patch;       /* diff --patch */
    int loose_types; /* from-csv --loose-types */
    char delimiter;  /* --delimiter C, --tsv: between CSV fields; 0 for the comma */
    const char *elements; /* --elements PATH: the array at PATH streamed element by element */
};

/* ---- io.c: messages, input, output --------------------------------------- */

/* What a run on one input changes is the thread's own: the commands work
 * on the document of the thread they run on, and write to its streams. */
extern _Thread_local kivrane_doc *doc; /* the document the commands work on */
extern _Thread_local FILE *out;        /* standard output, or the temporary file of -i */
extern _Thread_local int color_on;     /* colour the JSON printed */
extern _Thread_local const char *where; /* "NAME" or "NAME:LINE" before messages, or NULL */
/* The size of the input at hand (a regular file from where it is read, or
 * the line under --lines); -1 when it is not known (a pipe). */
extern _Thread_local long long input_bytes;
extern _Thread_local FILE *diag; /* where messages go: standard error, or nowhere while a form is measured */

/* A stream that writes nothing and counts what it is given, failing once
 * the count passes up_to (stopped then set). NULL when memory runs out. */
struct counter {
    long long bytes, up_to;
    int stopped;
};
FILE *counting_stream(struct counter *c);

int fail_lib(const char *what);
int fail_output(const char *what); /* a library route writing standard output failed */
int fail_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int fail_sys(const char *what, const char *name);

int is_stdin(const char *file);
const char *input_name(const char *file);
char *read_input(const char *file); /* free with free_input */
void free_input(char *text);
/* FILE (or standard input) open for reading; -1 after a message (a folder
 * included, as read_input refuses it). */
int open_input(const char *file);
/* Makes the text (read from file) the library's current document; a
 * failure names the input (or the line, under each_line). */
int parse_text(const char *text, const char *file);
int load_failed(const char *file); /* the library's load message, naming the input */

/* ---- texts.c: the JSON texts of one input ---------------------------------- */

/* Calls fn on every JSON text of file (NULL or "-": standard input) in turn.
 * With parse 1, each is first made the current document (fn gets text NULL
 * where the library loaded the input whole from its descriptor); with 2,
 * each is parsed and handed over as its text, always; a text
 * that does not parse ends the reading with its message, its line and
 * column counted in the whole input. With one_only, an input of more than
 * one text fails before fn is called. *count gets the number of texts fn
 * was called on. ST_FAIL after a message; else ST_OK (fn keeps its own
 * statuses). */
typedef int (*text_fn)(void *ctx, char *text);
int each_text(const char *file, int parse, int one_only, text_fn fn, void *ctx, long *count);
/* The read flags of every document loaded: numbers kept as written, a
 * byte-order mark skipped, and --comments or --json5 as given. */
extern int read_flags;
/* text past a UTF-8 byte-order mark at its start, for the texts the tool
 * hands the library as values (patches, diff's B). */
const char *skip_bom(const char *text);
int load_document(const char *file); /* reads file, then parse_text; sets input_bytes */
long long input_size(int fd);        /* the bytes fd holds from where it stands, or -1 */

/* Calls fn on every line of file that holds more than white space (its line
 * feed, and a carriage return before it, removed), with its number; messages
 * meanwhile start with NAME:LINE. fn returns a status; with stop_on_fail the
 * first ST_FAIL ends the reading. A line holding a NUL byte, or too long for
 * the memory there is, is a bad line (a message, ST_FAIL) whose rest is
 * skipped without being kept. ST_FAIL comes back when any line (or the
 * reading) failed; else ST_NO when any line said no, or with any_ok when
 * none said yes. */
typedef int (*line_fn)(void *ctx, char *line, size_t len, long lineno);
int each_line(const char *file, line_fn fn, void *ctx, int stop_on_fail, int any_ok);

/* A line as each_line finds it: good, or bad (a NUL byte at nul_at within
 * it, or longer than the memory there is), or LINE_CUT: the message that
 * the rest of the input after a bad line is not read. */
enum { LINE_GOOD, LINE_NUL, LINE_MEMORY, LINE_CUT };
/* One line's work with its messages naming FILE:LINE: fn's status for a
 * good line, else the bad line's message (ST_FAIL). */
int line_run(const char *file, int kind, size_t nul_at, line_fn fn, void *ctx, char *text, size_t len, long lineno);
/* The statuses of an input's lines so far, as each_line sums them up. */
struct line_tally {
    int worst, seen;
};
void line_tally(struct line_tally *t, int rc, int any_ok);

/* Runs a library route that writes to a descriptor on a thread of its own,
 * handing what it writes to consume piece by piece as it comes (under
 * each_line, where outputs are small and many, the route writes into a
 * memory file instead, read back when it is done). The route's result comes
 * back; *consumer_rc is consume's first status other than ST_OK (the route
 * is then stopped by its next write failing), or ST_OK. */
typedef long long (*route_fn)(int fd, void *ctx);
typedef int (*chunk_fn)(void *ctx, const char *text, size_t len);
long long through_pipe(route_fn route, void *rctx, chunk_fn consume, void *cctx, int *consumer_rc);

/* While on, a library route's output goes through a memory file rather than
 * a pipe and a thread (outputs small and many, as those of elements). */
void small_outputs(int on);

/* Removes the temporary file of an in-place save when SIGINT, SIGTERM or
 * SIGHUP ends the tool; the file saved stays as it was. */
void clean_up_on_signals(void);

/* ---- jobs.c: work spread over threads, output in input order ---------------- */

/* Worker threads for -j (1: none, everything on the main thread as it
 * comes). Each worker has a document of its own; what it writes, output
 * and messages, is held and written out in input order by the main thread,
 * which reads the input meanwhile. */
extern int jobs;
/* Set while each_line hands its lines to workers in batches instead of
 * running them itself (NULL: each_line runs them). */
extern _Thread_local struct spread *line_spread;
/* The lines of one input for workers, each run as a run_line of the driver
 * on a copy of a. */
struct spread *spread_new(struct args *a, line_fn fn, const char *file, int stop_on_fail, int any_ok);
void spread_free(struct spread *s);
/* A line for the current batch (text copied; a long one that is *own, a
 * block of *own_cap bytes, is taken over instead, *own then another block,
 * maybe NULL); ST_OK. */
int spread_line(struct spread *s, int kind, size_t nul_at, const char *text, size_t len, long lineno, char **own,
                size_t *own_cap);
/* Whether a line already done failed under stop_on_fail: reading stops. */
int spread_stopped(struct spread *s);
/* The input fd has nothing to read at the moment: the lines so far go to
 * the workers, and when fd stays silent for a moment, are done and written
 * out. */
void spread_pause(struct spread *s, int fd);
/* Every line handed over done and written out. */
void spread_wait(struct spread *s);
/* The same, and the lines' statuses summed into *t. */
void spread_end(struct spread *s, struct line_tally *t);
/* Every FILE of a run as a task of its own, run(a) on a copy of a naming it;
 * the statuses combined in input order by worse(). */
int spread_files(struct args *a, int (*run)(struct args *a), int (*worse)(int so_far, int rc));
int jobs_on_worker(void); /* this thread is one of the workers (which hand out no tasks) */
/* fn(ctx, i) for every i from 0 to n - 1 on the workers, what each writes
 * held and written out in order of i, done(ctx, i) (when given) on this
 * thread after each is written out. 0, or -1 when there are no workers to
 * be had (nothing is run then). */
int jobs_each(long n, void (*fn)(void *ctx, long i), void *ctx, void (*done)(void *ctx, long i));
/* The same for n tasks held all at once (n at most jobs_window()): none is
 * written out before every one is done; then keep(ctx) says whether all
 * their output is written out, in order of i, or none. 0, or -1 when n
 * tasks cannot be held or there are no workers (nothing is run then). */
int jobs_each_held(long n, void (*fn)(void *ctx, long i), void *ctx, int (*keep)(void *ctx));
/* How many tasks can be in flight at once: 0 when there are no workers. */
long jobs_window(void);
/* One task of the caller's own: fn(ctx, 0) on a worker, what it writes
 * held; on this thread, at its turn in the order tasks were handed out,
 * keep(ctx, 0) (when given) says whether its output is written out (and may
 * call held_trim_consumed), then done(ctx, 0) (when given). Tasks already
 * done may be written out meanwhile, their keep and done run from here. 0,
 * or -1 when no task can be had (nothing is run then: the caller runs it
 * itself, after jobs_settle). */
int jobs_task(void (*fn)(void *ctx, long i), int (*keep)(void *ctx, long i), void (*done)(void *ctx, long i),
              void *ctx);
/* Every task handed out done and written out. */
void jobs_settle(void);
/* Whether a task is in progress on this thread (a worker's, or one the main
 * thread runs itself): tasks of its own cannot be handed out then. */
int jobs_busy(void);
/* In a keep of jobs_task: the task's output written out as held_trim says. */
void held_trim_consumed(size_t head, size_t tail, const char *prefix);
/* In such an fn: what it wrote is written out without its first head and
 * last tail bytes, after prefix (NULL for none), unless a message came. */
void held_trim(size_t head, size_t tail, const char *prefix);
/* Before begin_message writes a message: where the output held stands. */
void note_message(void);
/* Whether writing out held output failed (errno then says why). */
int held_write_failed(void);
/* The workers stopped and their documents freed (at the end of a run). */
void jobs_end(void);
/* The bytes at which a task is handed out: usual, unless the environment
 * forces another size (jobs.c says how). Main thread only. */
size_t task_bytes(size_t usual);
/* The threads the process may run on. */
int cores_available(void);

/* ---- elements.c ------------------------------------------------------------ */

/* elements_cut.c: in text[from, len), from the start of an element of the
 * array (outside strings and nesting), the first comma between two elements
 * at or past target bytes from it, else the last one before len; *count:
 * the elements before it. 0 when there is none (or the bytes are for the
 * element scan to read: a backslash outside a string), and in a build
 * without the speed devices. */
size_t elements_cut(const char *text, size_t from, size_t len, size_t target, long long *count);

/* The buffers a thread's --elements rows kept, freed (a worker's, as it ends). */
void elements_thread_end(void);

/* ---- csv_split.c: where a CSV text may be cut -------------------------------- */

/* The states of the CSV reader between two bytes: at a record's start
 * (after a line end, or a CR that an LF may still join), at a field's start
 * (after a comma), in an unquoted field, inside quotes, and right after a
 * quote inside them (closing, or the first of two). */
enum { CSV_RECORD, CSV_CR, CSV_FIELD, CSV_BARE, CSV_QUOTED, CSV_QUOTE2, CSV_STATES };
/* map[S]: the state s[from..to) ends in when it starts in state S. */
/* Its result: the LF and CR bytes in it. delimiter: the byte between fields. */
unsigned long long csv_map(const char *s, size_t from, size_t to, char delimiter, unsigned char map[CSV_STATES]);
/* The first record start at or after from, the state at from being state,
 * blank lines skipped: a place to cut; len when there is none. */
size_t csv_record_start(const char *s, size_t len, size_t from, int state, char delimiter);
/* The line ends in s[0..len), as the reader counts lines. */
unsigned long long csv_lines(const char *s, size_t len);

/* ---- print.c: JSON text out ----------------------------------------------- */

/* Writes a JSON text to out: coloured when color_on; with reindent, its
 * white space dropped and laid out anew by layout (the library's pretty
 * form: members one per line, ": " after keys, empty containers as [] and
 * {}). Without reindent the text's own layout stays. No line feed after. */
void print_json(const char *text, size_t len, int reindent, const struct layout *layout);

/* The same, fed piece by piece (for text that streams through a pipe). */
struct printer;
struct printer *printer_new(int reindent, const struct layout *layout);
void printer_feed(struct printer *p, const char *text, size_t len);
void printer_settle(struct printer *p); /* a value cut short at its end closed, as the next byte would */
void printer_end(struct printer *p); /* frees p */

/* Writes the text of the JSON string literal s (len bytes, quotes included)
 * to out, unescaped. -1 without writing anything when the string holds a NUL
 * character, which would end the text for most readers. */
int print_string_text(const char *s, size_t len);

/* Writes text as a JSON string literal (for one-line outputs). */
void print_json_string(const char *text, size_t len);

/* The same two in memory, to be freed: the text of the JSON string literal s
 * (NULL when it holds a NUL character or memory runs out), and text as a
 * JSON string literal (NULL when memory runs out). */
char *string_text_dup(const char *s, size_t len);
char *json_string_dup(const char *text);

#endif
