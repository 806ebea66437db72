/* kivrane: the library's features from a shell.
 *
 *   kivrane COMMAND [OPTIONS] [ARGUMENTS] [FILE]
 *
 * Built only on kivrane.h, like any other host. Exit status: 0 success,
 * 1 failure (the library's message on standard error), 2 usage error. */
#define _XOPEN_SOURCE 700

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kivrane.h"
#include "kivrane_stream.h"

#ifndef KIVRANE_VERSION
#define KIVRANE_VERSION "unknown"
#endif

#define EXIT_USAGE 2

/* Row tables of the library have fixed sizes; a full table may mean rows
 * were dropped, which the user should hear about. */
#define DIFF_ROWS_MAX 10000
#define SEARCH_ROWS_MAX 10000
#define QUERY_ROWS_MAX 4000

enum {
    OPT_INPLACE = 1 << 0, /* -i, --in-place */
    OPT_LAYOUT = 1 << 1,  /* --pretty, --minify, --sorted */
    OPT_JSON = 1 << 2,    /* --json */
    OPT_SEARCH = 1 << 3,  /* --key, --value, --both */
    OPT_QUERY = 1 << 4,   /* --paths, --raw */
};

struct args {
    const char *operand[2]; /* the command's own arguments, in order */
    int noperands;
    const char *file; /* NULL or "-": standard input */
    int in_place;
    const char *layout; /* "pretty", "minify" or "sorted" */
    const char *search_mode;
    int json;
    int paths;
    int raw;
};

struct command {
    const char *name;
    const char *synopsis; /* after "kivrane NAME " */
    int noperands;        /* required arguments before FILE */
    int optional_path;    /* to-csv: an optional leading PATH ("$...") */
    int loads;            /* FILE is loaded as the current document before run */
    unsigned options;
    int (*run)(const struct args *a);
    const char *summary;
    const char *details;
};

static const struct command *current; /* for usage messages */

/* ---- messages and exit ---------------------------------------------------- */

static int usage_error(const char *fmt, const char *arg) {
    fputs("kivrane: ", stderr);
    fprintf(stderr, fmt, arg);
    if (current)
        fprintf(stderr, " (try 'kivrane %s --help')\n", current->name);
    else
        fputs(" (try 'kivrane --help')\n", stderr);
    return EXIT_USAGE;
}

/* A library call failed: its message, or what the call itself stands for
 * when the library left none (a writer out of memory leaves the slot empty). */
static int fail_lib(const char *fallback) {
    const char *msg = json_last_error();
    fprintf(stderr, "kivrane: %s\n", msg[0] ? msg : fallback);
    return EXIT_FAILURE;
}

static int fail_sys(const char *what, const char *name) {
    fprintf(stderr, "kivrane: %s %s: %s\n", what, name, strerror(errno));
    return EXIT_FAILURE;
}

static void warn_if_full(int count, int max, const char *rows) {
    if (count >= max)
        fprintf(stderr, "kivrane: warning: the library keeps at most %d %s; any further ones were dropped\n",
                max, rows);
}

/* ---- input ---------------------------------------------------------------- */

static int is_stdin(const char *file) { return file == NULL || strcmp(file, "-") == 0; }

static const char *input_name(const char *file) { return is_stdin(file) ? "standard input" : file; }

/* The whole of FILE (or standard input) as a NUL-terminated heap text; NULL
 * after a message. A NUL byte inside is refused: the library reads texts up to
 * their first NUL, which would silently drop the rest. */
static char *read_input(const char *file) {
    int fd = is_stdin(file) ? STDIN_FILENO : open(file, O_RDONLY);
    if (fd < 0) {
        fail_sys("cannot open", file);
        return NULL;
    }
    size_t len = 0, cap = 65536;
    char *text = malloc(cap);
    for (;;) {
        if (text == NULL) {
            fprintf(stderr, "kivrane: out of memory reading %s\n", input_name(file));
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
        fprintf(stderr, "kivrane: %s: NUL byte at offset %zu (not a text)\n", input_name(file), strlen(text));
        free(text);
        text = NULL;
    }
    return text;
}

/* Makes FILE the library's current document. The library reads the
 * descriptor itself: a file is then parsed in place, never copied whole. */
static int load_document(const char *file) {
    int fd = is_stdin(file) ? STDIN_FILENO : open(file, O_RDONLY);
    struct stat st;
    if (fd < 0)
        return fail_sys("cannot open", file);
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return fail_sys("cannot read", file);
    }
    int rc = json_parse_fd(fd);
    if (fd != STDIN_FILENO)
        close(fd);
    if (rc != 0) {
        const char *msg = json_last_error();
        fprintf(stderr, "kivrane: %s: %s\n", input_name(file), msg[0] ? msg : "cannot load");
        return EXIT_FAILURE;
    }
    return 0;
}

/* ---- output --------------------------------------------------------------- */

/* Every output ends with a line feed; an empty output stays empty. */
static void emit(const char *text) {
    size_t n = strlen(text);
    fwrite(text, 1, n, stdout);
    if (n > 0 && text[n - 1] != '\n')
        putchar('\n');
}

/* A JSON string literal of text, for outputs that must stay one line. */
static void emit_json_string(const char *text) {
    putchar('"');
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        switch (*p) {
        case '"': fputs("\\\"", stdout); break;
        case '\\': fputs("\\\\", stdout); break;
        case '\n': fputs("\\n", stdout); break;
        case '\r': fputs("\\r", stdout); break;
        case '\t': fputs("\\t", stdout); break;
        case '\b': fputs("\\b", stdout); break;
        case '\f': fputs("\\f", stdout); break;
        default:
            if (*p < 0x20)
                printf("\\u%04x", *p);
            else
                putchar(*p);
        }
    }
    putchar('"');
}

/* Replaces FILE by text and a line feed: a temporary file in the same folder,
 * flushed to disk, then renamed over FILE, so FILE is either the old or the
 * new text, whatever fails or interrupts us. */
static int write_in_place(const char *file, const char *text) {
    char *target = realpath(file, NULL); /* a symbolic link keeps pointing at the new text */
    if (target == NULL)
        return fail_sys("cannot resolve", file);
    struct stat st;
    if (stat(target, &st) != 0) {
        free(target);
        return fail_sys("cannot stat", file);
    }
    char *dcopy = strdup(target), *bcopy = strdup(target);
    size_t tlen = strlen(target) + 16;
    char *tmp = malloc(tlen);
    if (dcopy == NULL || bcopy == NULL || tmp == NULL) {
        free(target), free(dcopy), free(bcopy), free(tmp);
        fputs("kivrane: out of memory\n", stderr);
        return EXIT_FAILURE;
    }
    const char *dir = dirname(dcopy);
    snprintf(tmp, tlen, "%s/.%s.XXXXXX", dir, basename(bcopy));

    /* A file size limit must make write fail, not kill us with a stray temporary file. */
    signal(SIGXFSZ, SIG_IGN);
    int rc = EXIT_FAILURE;
    int fd = mkstemp(tmp);
    if (fd < 0) {
        fail_sys("cannot create a temporary file in", dir);
        goto done;
    }
    size_t len = strlen(text), off = 0;
    int ends_lf = len > 0 && text[len - 1] == '\n';
    while (off < len + !ends_lf) {
        const char *from = off < len ? text + off : "\n";
        size_t want = off < len ? len - off : 1;
        ssize_t n = write(fd, from, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            fail_sys("cannot write", tmp);
            break;
        }
        off += (size_t)n;
    }
    int written = off == len + !ends_lf;
    /* Keep FILE's owner where we may (root, or a file of our own), then its mode. */
    if (written && fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
        fail_sys("cannot set the owner of", tmp);
        written = 0;
    }
    if (written && fchmod(fd, st.st_mode & 07777) != 0) {
        fail_sys("cannot set the mode of", tmp);
        written = 0;
    }
    if (written && fsync(fd) != 0) {
        fail_sys("cannot flush", tmp);
        written = 0;
    }
    if (close(fd) != 0 && written) {
        fail_sys("cannot close", tmp);
        written = 0;
    }
    if (written && rename(tmp, target) != 0) {
        fail_sys("cannot replace", file);
        written = 0;
    }
    if (!written) {
        unlink(tmp);
        goto done;
    }
    int dfd = open(dir, O_RDONLY);
    if (dfd >= 0) { /* makes the rename itself durable; best effort */
        fsync(dfd);
        close(dfd);
    }
    rc = 0;
done:
    free(target), free(dcopy), free(bcopy), free(tmp);
    return rc;
}

/* After an edit: the document to standard output, or over FILE. */
static int emit_document(const struct args *a) {
    const char *text = json_format(a->layout);
    if (text[0] == '\0')
        return fail_lib("cannot write the document (out of memory)");
    if (a->in_place)
        return write_in_place(a->file, text);
    emit(text);
    return 0;
}

/* The next element of a minified JSON array, from p (just past "[" or ",").
 * Query values come from the raw array this way, because it holds every value
 * whole, while a single result field is cut at 12287 bytes. */
static const char *next_element(const char *p, size_t *len) {
    const char *start = p;
    int depth = 0, in_string = 0;
    for (; *p; p++) {
        if (in_string) {
            if (*p == '\\' && p[1])
                p++;
            else if (*p == '"')
                in_string = 0;
        } else if (*p == '"') {
            in_string = 1;
        } else if (*p == '[' || *p == '{') {
            depth++;
        } else if (*p == ']' || *p == '}') {
            if (depth == 0)
                break;
            depth--;
        } else if (*p == ',' && depth == 0) {
            break;
        }
    }
    *len = (size_t)(p - start);
    return start;
}

/* ---- commands ------------------------------------------------------------- */

/* Commands with "loads" set in the table run with FILE loaded as the current
 * document; the others read FILE themselves. */

/* A text result of the library: "" is a failure. */
static int emit_result(const char *text, const char *fallback) {
    if (text[0] == '\0')
        return fail_lib(fallback);
    emit(text);
    return 0;
}

static int cmd_type(const struct args *a) {
    (void)a;
    return emit_result(json_root_type(), "no document loaded");
}

static int cmd_get(const struct args *a) {
    return emit_result(json_get(a->operand[0]), "cannot write the value (out of memory)");
}

static int cmd_set(const struct args *a) {
    if (json_set(a->operand[0], a->operand[1]) != 0)
        return fail_lib("set failed");
    return emit_document(a);
}

static int cmd_delete(const struct args *a) {
    if (json_delete(a->operand[0]) != 0)
        return fail_lib("delete failed");
    return emit_document(a);
}

static int cmd_merge(const struct args *a) {
    char *patch = read_input(a->operand[0]);
    if (patch == NULL)
        return EXIT_FAILURE;
    int rc = json_merge(patch);
    free(patch);
    return rc != 0 ? fail_lib("merge failed") : emit_document(a);
}

static int cmd_format(const struct args *a) {
    return emit_result(json_format(a->layout), "cannot write the document (out of memory)");
}

static int cmd_validate(const struct args *a) {
    char *text = read_input(a->file);
    if (text == NULL)
        return EXIT_FAILURE;
    int rc = json_validate(text);
    free(text);
    emit(json_validate_report_json());
    if (rc != 0)
        return fail_lib("not valid");
    return 0;
}

static int cmd_diff(const struct args *a) {
    char *other = read_input(a->operand[0]);
    if (other == NULL)
        return EXIT_FAILURE;
    int rc = json_diff(other);
    free(other);
    if (rc != 0)
        return fail_lib("diff failed");
    static const char *const fields[] = {"type", "path", "a", "b"};
    int n = json_diff_count();
    if (a->json)
        putchar('[');
    for (int i = 0; i < n; i++) {
        if (a->json)
            fputs(i ? ",{" : "{", stdout);
        for (int f = 0; f < 4; f++) {
            const char *value = json_diff_field(i, fields[f]);
            if (a->json) {
                printf(f ? ",\"%s\":" : "\"%s\":", fields[f]);
                emit_json_string(value);
            } else {
                if (f)
                    putchar('\t');
                fputs(value, stdout);
            }
        }
        fputs(a->json ? "}" : "\n", stdout);
    }
    if (a->json)
        puts("]");
    warn_if_full(n, DIFF_ROWS_MAX, "diff entries");
    return 0;
}

static int cmd_to_csv(const struct args *a) {
    const char *path = a->noperands ? a->operand[0] : "$";
    const char *csv = json_to_csv(path);
    if (csv[0] == '\0') {
        if (json_last_error()[0])
            return fail_lib("");
        /* "" without a message is an empty array, or a buffer that could not
         * grow (json_get reuses the output buffer, so nothing is printed after it). */
        if (strcmp(json_get(path), "[]") != 0) {
            fputs("kivrane: cannot build the CSV text (out of memory)\n", stderr);
            return EXIT_FAILURE;
        }
        return 0;
    }
    emit(csv);
    return 0;
}

static int cmd_from_csv(const struct args *a) {
    char *csv = read_input(a->file);
    if (csv == NULL)
        return EXIT_FAILURE;
    int rc = json_from_csv(csv);
    free(csv);
    if (rc != 0)
        return fail_lib("cannot read the CSV text");
    return emit_document(a);
}

static int cmd_flatten(const struct args *a) {
    (void)a;
    return emit_result(json_flatten(), "cannot write the flattened object (out of memory)");
}

static int cmd_search(const struct args *a) {
    if (json_search(a->search_mode, a->operand[0]) != 0)
        return fail_lib("search failed");
    int n = json_search_count();
    for (int i = 0; i < n; i++) {
        const char *key = json_search_field(i, "key");
        fputs(json_search_field(i, "path"), stdout);
        putchar('\t');
        fputs(key, stdout);
        putchar('\t');
        /* A key hit carries the member's JSON text, a value hit the bare
         * string: quote the latter, so the column is always JSON on one line. */
        if (key[0])
            fputs(json_search_field(i, "value"), stdout);
        else
            emit_json_string(json_search_field(i, "value"));
        putchar('\n');
    }
    warn_if_full(n, SEARCH_ROWS_MAX, "search hits");
    return 0;
}

static int cmd_stats(const struct args *a) {
    (void)a;
    return emit_result(json_stats_json(), "cannot measure the document");
}

static int cmd_query(const struct args *a) {
    if (json_query(a->operand[0]) != 0)
        return fail_lib("query failed");
    int n = json_query_count();
    const char *raw = json_query_raw();
    if (raw[0] == '\0')
        return fail_lib("cannot write the query results (out of memory)");
    if (a->raw) {
        emit(raw);
    } else {
        const char *p = raw + 1; /* past "[" */
        for (int i = 0; i < n && *p && *p != ']'; i++) {
            size_t len;
            const char *value = next_element(p, &len);
            if (a->paths)
                printf("%s\t", json_query_field(i, "path"));
            fwrite(value, 1, len, stdout);
            putchar('\n');
            p = value + len + (value[len] == ',');
        }
    }
    warn_if_full(n, QUERY_ROWS_MAX, "query results");
    return 0;
}

/* ---- the command table and help ----------------------------------------- */

static const struct command commands[] = {
    {"type", "[FILE]", 0, 0, 1, 0, cmd_type, "print the root's type word",
     "Prints object, array, string, number, bool or null."},
    {"get", "PATH [FILE]", 1, 0, 1, 0, cmd_get, "print the value at PATH as minified JSON",
     "PATH is $ followed by .key and [index] steps, e.g. '$.items[0].name'."},
    {"set", "[-i] [--pretty|--minify|--sorted] PATH VALUE [FILE]", 2, 0, 1, OPT_INPLACE | OPT_LAYOUT, cmd_set,
     "write the JSON VALUE at PATH, print the document",
     "VALUE is JSON text: a string needs its quotes, e.g. '\"blue\"'.\n"
     "Missing objects on the way are created."},
    {"delete", "[-i] [--pretty|--minify|--sorted] PATH [FILE]", 1, 0, 1, OPT_INPLACE | OPT_LAYOUT, cmd_delete,
     "remove the member or element at PATH, print the document", ""},
    {"format", "[--pretty|--minify|--sorted] [FILE]", 0, 0, 1, OPT_LAYOUT, cmd_format,
     "print the document (pretty by default)",
     "--sorted prints it minified with the keys of every object sorted."},
    {"validate", "[FILE]", 0, 0, 0, 0, cmd_validate, "check a JSON text, print the JSON report",
     "Exits 0 when the text is valid, 1 when it is not (the first failed rule\n"
     "on standard error)."},
    {"diff", "[--json] OTHER_FILE [FILE]", 1, 0, 1, OPT_JSON, cmd_diff,
     "list the differences from FILE (side a) to OTHER_FILE (side b)",
     "One line per difference: TYPE<TAB>PATH<TAB>A<TAB>B, TYPE being added,\n"
     "removed or changed and A, B the values' JSON texts (empty for the missing\n"
     "side). --json prints a JSON array of {\"type\",\"path\",\"a\",\"b\"} objects.\n"
     "Exits 0 whether or not there are differences."},
    {"merge", "[-i] [--pretty|--minify|--sorted] PATCH_FILE [FILE]", 1, 0, 1, OPT_INPLACE | OPT_LAYOUT, cmd_merge,
     "deep-merge the JSON in PATCH_FILE into the document, print it", ""},
    {"to-csv", "[PATH] [FILE]", 0, 1, 1, 0, cmd_to_csv, "print the array at PATH (default $) as CSV",
     "A first argument starting with $ is the PATH, anything else the FILE."},
    {"from-csv", "[--pretty|--minify|--sorted] [FILE]", 0, 0, 0, OPT_LAYOUT, cmd_from_csv,
     "read CSV with a header line, print it as a JSON array of objects", ""},
    {"flatten", "[FILE]", 0, 0, 1, 0, cmd_flatten, "print an object mapping every leaf's dotted path to its value",
     ""},
    {"search", "[--key|--value|--both] PATTERN [FILE]", 1, 0, 1, OPT_SEARCH, cmd_search,
     "find keys and string values containing PATTERN",
     "One line per hit: PATH<TAB>KEY<TAB>VALUE. A key hit shows the key and the\n"
     "member's value as JSON; a value hit an empty KEY and the string, quoted.\n"
     "--both is the default. A PATTERN starting with - follows --."},
    {"stats", "[FILE]", 0, 0, 1, 0, cmd_stats, "print size and shape figures as JSON", ""},
    {"query", "[--paths|--raw] QUERY [FILE]", 1, 0, 1, OPT_QUERY, cmd_query,
     "run a query, print one result value per line",
     "--paths prints PATH<TAB>VALUE lines, --raw the results as one JSON array.\n"
     "Example: kivrane query '$.items[?.stock > 0].name' store.json"},
};

#define NCOMMANDS (sizeof commands / sizeof commands[0])

static void print_help(void) {
    puts("Usage: kivrane COMMAND [OPTIONS] [ARGUMENTS] [FILE]\n"
         "\n"
         "Works on one JSON document read from FILE, or from standard input when\n"
         "FILE is - or absent.\n"
         "\n"
         "Commands:");
    for (size_t i = 0; i < NCOMMANDS; i++)
        printf("  %-9s %s\n", commands[i].name, commands[i].summary);
    puts("\n"
         "Options of every command: -h, --help. Of the tool: --version.\n"
         "-i, --in-place (set, delete, merge) replaces FILE atomically instead of\n"
         "printing. -- ends the options.\n"
         "\n"
         "Exit status: 0 success, 1 failure (the reason on standard error),\n"
         "2 usage error. 'kivrane COMMAND --help' describes one command.");
}

static void print_command_help(const struct command *c) {
    printf("Usage: kivrane %s %s\n\n%c%s.\n", c->name, c->synopsis, c->summary[0] - 'a' + 'A', c->summary + 1);
    if (c->details[0])
        printf("%s\n", c->details);
    if (c->options & (OPT_INPLACE | OPT_LAYOUT))
        puts("\nOptions:");
    if (c->options & OPT_INPLACE)
        puts("  -i, --in-place  replace FILE atomically instead of printing");
    if (c->options & OPT_LAYOUT)
        puts("  --pretty, --minify, --sorted  layout of the printed document (pretty)");
}

/* ---- argument parsing ----------------------------------------------------- */

static int looks_like_number(const char *arg) { return arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9'; }

/* Takes one option; 1 when it was taken, 0 when the command has no such option. */
static int take_option(const char *opt, unsigned allowed, struct args *a) {
    if ((allowed & OPT_INPLACE) && (!strcmp(opt, "-i") || !strcmp(opt, "--in-place")))
        return a->in_place = 1;
    if (allowed & OPT_LAYOUT) {
        if (!strcmp(opt, "--pretty") || !strcmp(opt, "--minify") || !strcmp(opt, "--sorted")) {
            a->layout = opt + 2;
            return 1;
        }
    }
    if ((allowed & OPT_JSON) && !strcmp(opt, "--json"))
        return a->json = 1;
    if (allowed & OPT_SEARCH) {
        if (!strcmp(opt, "--key") || !strcmp(opt, "--value") || !strcmp(opt, "--both")) {
            a->search_mode = opt + 2;
            return 1;
        }
    }
    if (allowed & OPT_QUERY) {
        if (!strcmp(opt, "--paths")) {
            a->paths = 1, a->raw = 0;
            return 1;
        }
        if (!strcmp(opt, "--raw")) {
            a->raw = 1, a->paths = 0;
            return 1;
        }
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2)
        return usage_error("%s", "missing command");
    const char *name = argv[1];
    int help = !strcmp(name, "help") && argc > 2; /* "kivrane help COMMAND" */
    if (help)
        name = argv[2];
    else if (!strcmp(name, "--help") || !strcmp(name, "-h") || !strcmp(name, "help")) {
        print_help();
        return fflush(stdout) == 0 ? 0 : EXIT_FAILURE;
    }
    if (!strcmp(name, "--version")) {
        puts("kivrane " KIVRANE_VERSION);
        return fflush(stdout) == 0 ? 0 : EXIT_FAILURE;
    }
    for (size_t i = 0; i < NCOMMANDS && !current; i++)
        if (!strcmp(name, commands[i].name))
            current = &commands[i];
    if (!current)
        return name[0] == '-' ? usage_error("unknown option '%s'", name) : usage_error("unknown command '%s'", name);
    if (help) {
        print_command_help(current);
        return fflush(stdout) == 0 ? 0 : EXIT_FAILURE;
    }

    struct args a = {.layout = "pretty", .search_mode = "both"};
    const char *rest[4];
    int nrest = 0, options_done = 0;
    for (int i = 2; i < argc; i++) {
        const char *arg = argv[i];
        if (!options_done && arg[0] == '-' && arg[1] != '\0' && !looks_like_number(arg)) {
            if (!strcmp(arg, "--")) {
                options_done = 1;
            } else if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
                print_command_help(current);
                return fflush(stdout) == 0 ? 0 : EXIT_FAILURE;
            } else if (!take_option(arg, current->options, &a)) {
                return usage_error("unknown option '%s'", arg);
            }
            continue;
        }
        if (nrest == 4)
            return usage_error("too many arguments, from '%s' on", arg);
        rest[nrest++] = arg;
    }

    int need = current->noperands;
    if (current->optional_path && nrest > 0 && rest[0][0] == '$')
        need = 1;
    if (nrest < need) {
        const char *synopsis = current->synopsis;
        /* Names the first missing argument from the synopsis: the upper-case words. */
        char missing[32] = "argument";
        int seen = 0;
        for (const char *p = synopsis; *p; p++) {
            if (*p >= 'A' && *p <= 'Z' && (p == synopsis || p[-1] == ' ')) {
                if (seen++ == nrest) {
                    size_t k = 0;
                    while ((p[k] >= 'A' && p[k] <= 'Z') || p[k] == '_')
                        k++;
                    snprintf(missing, sizeof missing, "%.*s", (int)k, p);
                    break;
                }
            }
        }
        return usage_error("missing %s", missing);
    }
    if (nrest > need + 1)
        return usage_error("too many arguments, from '%s' on", rest[need + 1]);
    for (int i = 0; i < need; i++)
        a.operand[i] = rest[i];
    a.noperands = need;
    a.file = nrest > need ? rest[need] : NULL;

    if (a.in_place && is_stdin(a.file))
        return usage_error("%s needs a FILE", "--in-place");
    int other_is_stdin = (current->run == cmd_diff || current->run == cmd_merge) && is_stdin(a.operand[0]);
    if (other_is_stdin && is_stdin(a.file))
        return usage_error("%s", "standard input can be only one of the two inputs");

    int rc = current->loads ? load_document(a.file) : 0;
    if (rc == 0)
        rc = current->run(&a);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "kivrane: cannot write standard output: %s\n", strerror(errno));
        return EXIT_FAILURE;
    }
    return rc;
}
