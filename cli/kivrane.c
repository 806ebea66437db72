// SPDX-License-Identifier: MIT
/* kivrane: the library's features from a shell.
 *
 *   kivrane COMMAND [OPTIONS] [ARGUMENTS] [FILE...]
 *
 * Built only on the public headers, like any other host. This file holds the
 * command table, the help texts, the argument parser and the driver that
 * feeds each input (a file, standard input, or each line of one) to a
 * command; the commands are in commands.c. */
#define _XOPEN_SOURCE 700

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli.h"
#include "commands.h"
#include "kivrane.h"

/* The options a command takes. */
enum {
    // Each value is a single bit, and a command's row in commands[] joins the ones it accepts.
    // take_option tests them against current->options, so an option whose bit is absent from the
    // row ends as "unknown option" for that command. The numbers run out of order here; only their
    // being distinct matters, and a new option needs a bit not yet taken.
    OPT_INPLACE = 1 << 0,  /* -i, --in-place */
    OPT_LAYOUT = 1 << 1,   /* --pretty --minify --sorted --sort-keys --indent --tab */
    OPT_VLAYOUT = 1 << 2,  /* --pretty --indent --tab, for values printed minified */
    OPT_JSON = 1 << 3,     /* --json */
    OPT_JSONL = 1 << 12,   /* --jsonl: the library's rows as they are */
    OPT_SEARCH = 1 << 4,   /* --key --value --both */
    OPT_QUERY = 1 << 5,    /* --paths --array */
    OPT_RAW = 1 << 6,      /* -r --raw */
    OPT_TEXT = 1 << 7,     /* --text: set's VALUE is text; get's alias of --raw */
    OPT_LINES = 1 << 8,    /* --lines --strict: each input line a document */
    OPT_CHECK = 1 << 9,    /* --check */
    OPT_LINES_OUT = 1 << 10, /* --lines: one record per output line */
    OPT_CSV_IN = 1 << 11,  /* --strings --rename-duplicates */
    OPT_EDIT_QUERY = 1 << 13, /* --query Q: every place Q selects, in place of PATH */
    OPT_SLURP = 1 << 14,   /* -s --slurp */
    OPT_NULL = 1 << 16,    /* -n --null-input */
    // A shorthand for table rows, with no bit of its own: take_option tests OPT_SLURP and OPT_NULL
    // apart. That lets search and stats list OPT_SLURP alone and refuse -n.
    OPT_INPUTS = OPT_SLURP | OPT_NULL,
    OPT_EXIT = 1 << 15,    /* -e --exit-status */
    OPT_MERGE = 1 << 17,   /* patch --merge */
    OPT_PATCH = 1 << 18,   /* diff --patch */
    OPT_DELIM = 1 << 19,   /* --delimiter C --tsv: CSV fields split by C */
    OPT_ELEMENTS = 1 << 20, /* --elements PATH: the array at PATH streamed */
};

/* What a command is. */
enum {
    // These bits steer the driver and the argument checks in main, not the command itself. Several
    // may be set together: jsonpath carries CMD_MANY_FILES, CMD_EXPR_FIRST, CMD_ANY_OK and
    // CMD_EXIT_FOUND. They share numbers with the OPT_ bits, so a test must name the right field:
    // flags for these, options for those.
    CMD_OPTIONAL_PATH = 1 << 0, /* to-csv: an optional leading PATH ("$...") */
    CMD_MANY_FILES = 1 << 1,    /* takes several FILEs */
    CMD_GRADED = 1 << 2,        /* 1 means "no"; trouble exits 2 */
    CMD_ANY_OK = 1 << 3,        /* several inputs: 0 when any of them gave 0 (search) */
    CMD_OPERAND_INPUT = 1 << 4, /* the first argument names an input, maybe standard input */
    CMD_NO_FILE = 1 << 5,       /* no FILE after the arguments (diff names both inputs) */
    CMD_EDIT = 1 << 6,          /* changes the document: an input with no text is a failure */
    CMD_TEXT_TO_CHECK = 1 << 7, /* the text only for --check, else the document (format) */
    CMD_WHOLE_BY_FD = 1 << 8,   /* a whole input read by the library from its descriptor (validate) */
    CMD_EXPR_FIRST = 1 << 9,    /* the first argument is checked before any input is read (jsonpath) */
    CMD_EXIT_FOUND = 1 << 10,   /* -e: 1 when nothing was found, whatever was printed (jsonpath) */
};

/* How the driver hands the input over. */
enum { IN_DOC, IN_TEXT, IN_SELF };

// One row of the command table. Its operand and option fields drive the parsing in main, input and
// flags decide how run_input feeds run, and the remaining texts serve only help and messages. The
// rows are initialized by position, so a field added or moved here means changing each row too.
struct command {
    const char *name;
    const char *synopsis; /* after "kivrane NAME " */
    // Names for the "missing ..." message, indexed by operand position. A command with a second
    // required argument must fill the second slot, since main passes the entry straight to a %s.
    const char *operands[2];
    // to-csv has 0 here although it names PATH in operands: main raises the count to 1 when the
    // first argument turns out to be a path. For set and delete, --query lowers the number
    // expected on the command line by one.
    int noperands; /* required arguments before FILE */
    unsigned flags;
    // One of the IN_ values, read through input_of, which may override it for format and validate
    // depending on --check and --lines.
    int input;
    unsigned options;
    // Called once per document, line or input, depending on how the input is handed over. The
    // result is one of the ST_ codes, which worse folds together over several runs and main turns
    // into the exit status at the end.
    int (*run)(struct args *a);
    // Must begin with a lower-case ASCII letter: the command list prints it as it stands, while
    // print_command_help raises the first letter by arithmetic.
    const char *summary;
    // Never NULL, because print_command_help reads its first character. It ends without a line
    // feed, which is added when it is printed.
    const char *details; /* the rest of COMMAND --help */
};

// NULL until main has matched the command's name, and not changed after that. usage_error copes
// with NULL; take_option, resolve_layout, worse and the run_ functions dereference it at once, so
// they may be called only after the lookup has succeeded.
static const struct command *current; /* for usage messages */

/* A pretty form grows with the square of the depth: 6 MB nested a million
 * levels deep is 81 GB with tabs. */
#define FORCE_HELP                                                                                     \
    "  --force           write a pretty form however large; without it, one that\n"                \
    "                    would pass 64 times the input and 1 GiB (it grows with\n"                 \
    "                    the square of the depth) is refused before anything is\n"                 \
    "                    written\n"

// The default of 4 and the range 0 to 8 are repeated in resolve_layout and take_option; a change
// there has to be made in this text as well. FORCE_HELP is joined on, so a command using this
// macro must not add it again.
#define LAYOUT_HELP                                                                                    \
    "  --pretty          one member per line, indented (the default)\n"                              \
    "  --minify          no white space\n"                                                           \
    "  --sort-keys       the keys of every object in byte order (with --pretty or\n"                 \
    "                    --minify); equal keys keep the last value\n"                                \
    "  --sorted          the same as --minify --sort-keys\n"                                         \
    "  --indent N        N spaces per level (0 to 8; 0 prints minified), default 4\n"              \
    "  --tab             one tab per level\n" FORCE_HELP

// For commands that carry OPT_VLAYOUT. The default differs from LAYOUT_HELP because resolve_layout
// starts such commands minified, and --minify, --sorted and --sort-keys are missing here because
// take_option accepts them only under OPT_LAYOUT.
#define VLAYOUT_HELP                                                                                   \
    "  --pretty          one member per line, indented (default: minified)\n"                        \
    "  --indent N        N spaces per level (0 to 8, implies --pretty; 0 minified)\n"               \
    "  --tab             one tab per level (implies --pretty)\n" FORCE_HELP

// Used directly by format, unflatten and patch; the commands that also keep the file's look reach
// it through EDIT_INPLACE_HELP, so wording that fits only one group does not belong here.
#define INPLACE_HELP                                                                                   \
    "  -i, --in-place    replace FILE instead of printing: the new text goes to a\n"                 \
    "                    temporary file beside it, flushed to disk, then renamed\n"                  \
    "                    over FILE (through a link, its target), keeping FILE's\n"                   \
    "                    mode; a failure or Ctrl-C leaves FILE as it was\n"

/* An edit in place keeps the file's look. */
#define EDIT_INPLACE_HELP                                                                              \
    INPLACE_HELP                                                                                       \
    "                    (laid out as FILE was: 2 or 4 spaces, tabs, minified, a\n"             \
    "                    final line feed or none, unless a LAYOUT option is given)\n"

// The characters excluded here mirror the test in take_option. Widening or narrowing that test
// makes this text wrong unless both change together.
#define DELIM_HELP                                                                                     \
    "  --delimiter C     C between fields instead of the comma: one ASCII\n"                      \
    "                    character, not a double quote, a letter, a digit, +, -\n"               \
    "                    or .; a field holding C is quoted\n"                                      \
    "  --tsv             the tab between fields (a field holding a tab, a line\n"                \
    "                    end or a double quote is quoted, as in CSV)\n"

// Stops after the part common to the commands that use it. Most rows follow it with an indented
// continuation showing the shape of their own rows, so the order of the pieces in the details
// string matters.
#define JSONL_HELP                                                                                     \
    "  --jsonl           the rows as JSON Lines, one JSON object a line with the\n"                  \
    "                    values as JSON and the paths quoted where a key needs it\n"

// Both arguments must be string literals, since they are joined to their neighbours at compile
// time. For delete, verb is "delete" and done is "deleted", which gives "kivrane: deleted N
// places"; for set both are "set".
#define QUERY_EDIT_HELP(verb, done)                                                                    \
    "  --query QUERY     " verb " every place QUERY selects (kivrane help query),\n"                \
    "                    in place of PATH; the number of places goes to standard\n"                \
    "                    error (\"kivrane: " done " N places\"). One change: when any\n"           \
    "                    place fails, nothing is printed or saved. A QUERY whose\n"               \
    "                    results are made, not found (.length, map), is refused\n"

// Describes -s and -n together, so it suits rows with OPT_INPUTS. search and stats take only -s
// and spell that one entry out themselves.
#define INPUTS_HELP                                                                                    \
    "  -s, --slurp       every JSON text of every input into one array, the one\n"                 \
    "                    document\n"                                                               \
    "  -n, --null-input  the document is null; no input is read\n"

// Fits the commands whose -e looks at the last value printed. jsonpath gives the same option
// another meaning (CMD_EXIT_FOUND) and therefore has its own text.
#define EXIT_HELP                                                                                      \
    "  -e, --exit-status  exit 1 when the last value printed is false or null,\n"                 \
    "                    or none was printed (trouble then exits 2)\n"

/* Every command that reads documents takes concatenated texts. */
#define TEXTS_HELP(empty)                                                                              \
    "\nAn input may hold several JSON texts one after another ({\"a\":1} {\"a\":2},\n"              \
    "texts spanning lines): each is a document in turn.\n" empty

// The user's view of the CMD_EDIT branch in no_text. It is passed as the argument of TEXTS_HELP,
// which puts it last.
#define EDIT_EMPTY                                                                                     \
    "An input with no JSON text is a failure: there is nothing to edit; with\n"                  \
    "-i, FILE must hold one text.\n"

// The counterpart of EDIT_EMPTY for commands where no_text answers ST_OK.
#define EMPTY_NOTHING                                                                                  \
    "An input with no JSON text (empty, or white space only) prints nothing\n"                  \
    "and is no failure.\n"

// For rows with OPT_LINES, where --lines is about the input. from-csv has a --lines about its
// output, under OPT_LINES_OUT, and to-csv treats its records as one table, so those two describe
// the option in their own words.
#define LINES_HELP                                                                                     \
    "  --lines           JSON Lines: each line of the input is one document; the\n"                  \
    "                    results come line by line, in order. A bad line is\n"                      \
    "                    reported as FILE:LINE: REASON and the next lines are read\n"                \
    "                    (a NUL byte's offset is counted from the line's start)\n"                  \
    "  --strict          with --lines: stop at the first bad line\n"

// Shared by the rows with OPT_ELEMENTS. The options that main refuses beside --elements are not
// listed here; the user learns of them from the usage error.
#define ELEMENTS_HELP                                                                                  \
    "  --elements PATH   stream the array at PATH (keys only: $, $.items,\n"                       \
    "                    $[\"a b\"].list) instead of loading the document: each\n"                \
    "                    element is read, handled and dropped, in memory that\n"                  \
    "                    does not grow with the array; the output is the same as\n"                \
    "                    without it. What needs the whole array is refused before\n"              \
    "                    reading: a query must start PATH[], PATH[N] or\n"                        \
    "                    PATH[?FILTER], a JSONPath PATH[*], PATH.*, PATH[N] or\n"                \
    "                    PATH[?FILTER], a get path PATH[N]. A syntax error is\n"                  \
    "                    reported with its line and column in the whole text;\n"                 \
    "                    type, validate, stats, get and to-csv print nothing\n"                 \
    "                    before the whole text proved JSON, the others may have\n"               \
    "                    printed the results of the elements before it (exit\n"                 \
    "                    status 1, 2 for search). to-csv reads FILE twice\n"

// The order of the rows is the order in which "kivrane --help" lists them; the lookup in main
// compares whole names, so order has no effect on which command is found. For a new command, a row
// here is enough to bring it into the list, the lookup and its own --help; its option bits then
// decide what the parser accepts.
static const struct command commands[] = {
    {"type", "[-s|-n] [--lines] [FILE...]", {0}, 0, CMD_MANY_FILES, IN_DOC, OPT_LINES | OPT_INPUTS | OPT_ELEMENTS, cmd_type,
     "print the root's type word",
     "Prints object, array, string, number, bool or null; with several FILEs,\n"
     "one line per text: NAME: TYPE.\n" TEXTS_HELP(EMPTY_NOTHING)
     "\nOptions:\n" INPUTS_HELP LINES_HELP
     ELEMENTS_HELP
     "\nExample: kivrane type conf/*.json\n"
     "\nExit status: 0 success, 1 when any input cannot be read, 2 usage error."},
    {"get", "[-r] [-e] [-s|-n] [--pretty] [--lines] PATH [FILE...]", {"PATH"}, 1, CMD_MANY_FILES, IN_DOC,
     OPT_VLAYOUT | OPT_RAW | OPT_TEXT | OPT_LINES | OPT_INPUTS | OPT_EXIT | OPT_ELEMENTS, cmd_get, "print the value at PATH as JSON",
     "PATH is $ followed by .key, [\"key\"] and [index] steps, e.g.\n"
     "'$.items[0].name' or '$[\"example.com\"].port' (the key as a JSON string);\n"
     "'.items[0].name' is the same, and '/items/0/name' names it as a JSON\n"
     "Pointer (~1 for / and ~0 for ~ in a key). set, delete and to-csv read\n"
     "PATH the same way.\n"
     "With several FILEs, the value of each in turn.\n" TEXTS_HELP(EMPTY_NOTHING)
     "\nOptions:\n"
     "  -r, --raw, --text  a string as its text, unquoted and unescaped (as jq -r);\n"
     "                    any other value as JSON\n" EXIT_HELP INPUTS_HELP VLAYOUT_HELP LINES_HELP
     ELEMENTS_HELP
     "\nExamples:\n"
     "  kivrane get '$.store.name' store.json        \"Kestrel Outdoor Supply\"\n"
     "  kivrane get -r '$.store.name' store.json     Kestrel Outdoor Supply\n"
     "  kivrane get --pretty --indent 2 '$.store.address' store.json\n"
     "  kivrane get --lines -r '$.user' events.jsonl\n"
     "\nExit status: 0 success, 1 failure (e.g. path not found), 2 usage error;\n"
     "with -e: 0 the last value printed is neither false nor null, 1 it is,\n"
     "2 trouble or usage error."},
    {"set", "[-i] [LAYOUT] [--text] (PATH|--query QUERY) VALUE [FILE]", {"PATH", "VALUE"}, 2, CMD_EDIT, IN_DOC,
     OPT_INPLACE | OPT_LAYOUT | OPT_TEXT | OPT_EDIT_QUERY, cmd_set, "write VALUE at PATH, print the document",
     "VALUE is JSON text: a string needs its quotes, e.g. '\"blue\"'. A last\n"
     "index replaces the element there (insert puts one before it); missing\n"
     "objects on the way are created.\n"
     TEXTS_HELP(EDIT_EMPTY)
     "\nOptions:\n"
     "  --text            VALUE is text, stored as a string whatever it holds (as\n"
     "                    jq --arg): kivrane set --text '$.owner' \"$name\"\n"
     QUERY_EDIT_HELP("set", "set") EDIT_INPLACE_HELP LAYOUT_HELP
     "\nExamples:\n"
     "  kivrane set '$.store.open' false store.json\n"
     "  kivrane set '$.items[0].stock' 3 store.json\n"
     "  kivrane set -i --text '$.store.owner' 'O\"Brien \\' store.json\n"
     "  kivrane set --query '$.items[?.price > 100].price' 100 store.json\n"
     "\nExit status: 0 success, 1 failure (FILE unchanged), 2 usage error."},
    {"insert", "[-i] [LAYOUT] [--text] PATH VALUE [FILE]", {"PATH", "VALUE"}, 2, CMD_EDIT, IN_DOC,
     OPT_INPLACE | OPT_LAYOUT | OPT_TEXT, cmd_insert, "put VALUE before the element at PATH, print the document",
     "The last step of PATH is an index N (0 to the size less one): the elements\n"
     "from N on move up one. A last key writes the member as set does. VALUE is\n"
     "JSON text, as for set.\n"
     TEXTS_HELP(EDIT_EMPTY)
     "\nOptions:\n"
     "  --text            VALUE is text, stored as a string whatever it holds\n" EDIT_INPLACE_HELP LAYOUT_HELP
     "\nExample: kivrane insert '$.items[0]' '{\"name\":\"map\"}' store.json\n"
     "\nExit status: 0 success, 1 failure (FILE unchanged), 2 usage error."},
    {"append", "[-i] [LAYOUT] [--text] PATH VALUE [FILE]", {"PATH", "VALUE"}, 2, CMD_EDIT, IN_DOC,
     OPT_INPLACE | OPT_LAYOUT | OPT_TEXT, cmd_append, "add VALUE at the end of the array at PATH, print the document",
     "PATH names an array that is there ('$' the root); nothing is created on the\n"
     "way. VALUE is JSON text, as for set.\n"
     TEXTS_HELP(EDIT_EMPTY)
     "\nOptions:\n"
     "  --text            VALUE is text, stored as a string whatever it holds\n" EDIT_INPLACE_HELP LAYOUT_HELP
     "\nExample: kivrane append -i '$.items' '{\"name\":\"map\"}' store.json\n"
     "\nExit status: 0 success, 1 failure (FILE unchanged), 2 usage error."},
    {"delete", "[-i] [LAYOUT] (PATH|--query QUERY) [FILE]", {"PATH"}, 1, CMD_EDIT, IN_DOC,
     OPT_INPLACE | OPT_LAYOUT | OPT_EDIT_QUERY, cmd_delete, "remove the member or element at PATH, print the document",
     TEXTS_HELP(EDIT_EMPTY)
     "\nOptions:\n" QUERY_EDIT_HELP("delete", "deleted") EDIT_INPLACE_HELP LAYOUT_HELP
     "\nExamples:\n"
     "  kivrane delete -i '$.discount' store.json\n"
     "  kivrane delete --query '$.items[?.stock == 0]' store.json\n"
     "\nExit status: 0 success, 1 failure (FILE unchanged), 2 usage error."},
    {"format", "[-i|--check] [-s|-n] [LAYOUT] [--lines] [FILE...]", {0}, 0, CMD_MANY_FILES | CMD_TEXT_TO_CHECK,
     IN_TEXT, OPT_INPLACE | OPT_LAYOUT | OPT_CHECK | OPT_LINES | OPT_INPUTS | OPT_ELEMENTS, cmd_format, "print the document (pretty by default)",
     "With several FILEs, each in turn; with -i, each replaced.\n" TEXTS_HELP(EMPTY_NOTHING)
     "\nOptions:\n"
     "  --check           print whether each FILE is already formatted as asked\n"
     "                    (\"formatted\" or \"not formatted\", NAME: first when there\n"
     "                    are several) and exit 1 when any is not; the whole\n"
     "                    FILE must be one text\n" INPLACE_HELP INPUTS_HELP LAYOUT_HELP LINES_HELP
     ELEMENTS_HELP
     "\nExamples:\n"
     "  kivrane format --sort-keys --indent 2 store.json\n"
     "  kivrane format --check conf/*.json\n"
     "  kivrane format -i --tab conf/*.json\n"
     "  kivrane format --lines --minify events.jsonl\n"
     "\nExit status: 0 success (with --check: every FILE formatted), 1 failure or\n"
     "a FILE not formatted, 2 usage error."},
    {"validate", "[--json] [--lines] [FILE...]", {0}, 0, CMD_MANY_FILES | CMD_WHOLE_BY_FD, IN_TEXT, OPT_JSON | OPT_LINES | OPT_ELEMENTS,
     cmd_validate, "check JSON texts against the six rules",
     "Prints one line per input: \"valid\", or \"invalid (RULE): REASON\" for the\n"
     "first rule that failed, with its line and column where it has one. With\n"
     "several FILEs (or --lines) each line starts with NAME: (or NAME:LINE:).\n"
     "\nOptions:\n"
     "  --json            the JSON report of the six rules instead; with several\n"
     "                    FILEs or --lines one JSON object a line,\n"
     "                    {\"file\":NAME,\"line\":N,\"report\":[...]}\n" LINES_HELP
     ELEMENTS_HELP
     "\nExamples:\n"
     "  kivrane validate conf/*.json\n"
     "  kivrane validate --lines events.jsonl\n"
     "\nExit status: 0 when every text is valid, 1 when any is not or cannot be\n"
     "read, 2 usage error."},
    {"diff", "[--json|--jsonl|--patch] A B", {"A", "B"}, 2, CMD_GRADED | CMD_OPERAND_INPUT | CMD_NO_FILE, IN_SELF,
     OPT_JSON | OPT_JSONL | OPT_PATCH, cmd_diff,
     "list the differences from document A to document B",
     "A is side a, B side b; either may be - for standard input. One line per\n"
     "difference: TYPE<TAB>PATH<TAB>A<TAB>B, TYPE being added, removed or changed\n"
     "and A, B the values' JSON texts (empty for the missing side).\n"
     "\nOptions:\n"
     "  --json            a JSON array of {\"type\",\"path\",\"a\",\"b\"} objects, the\n"
     "                    values' texts as strings\n" JSONL_HELP
     "                    ({\"path\":...,\"type\":...,\"a\":A,\"b\":B}, null for the\n"
     "                    missing side)\n"
     "  --patch           a JSON Patch that turns A into B (kivrane patch applies\n"
     "                    it): one operation a line, paths as JSON Pointers; an\n"
     "                    object holding a key twice is replaced whole\n"
     "\nExamples:\n"
     "  kivrane diff store.json store-next.json\n"
     "  kivrane diff --patch store.json store-next.json > changes.json\n"
     "\nExit status (as diff(1)): 0 the documents are equal, 1 they differ,\n"
     "2 trouble or usage error."},
    {"merge", "[-i] [LAYOUT] PATCH_FILE [FILE]", {"PATCH_FILE"}, 1, CMD_OPERAND_INPUT | CMD_EDIT, IN_DOC,
     OPT_INPLACE | OPT_LAYOUT, cmd_merge, "deep-merge the JSON in PATCH_FILE into the document, print it",
     "Objects merge member by member; anything else in the patch replaces.\n"
     TEXTS_HELP(EDIT_EMPTY)
     "\nOptions:\n" EDIT_INPLACE_HELP LAYOUT_HELP
     "\nExample: kivrane merge -i overrides.json conf.json\n"
     "\nExit status: 0 success, 1 failure (FILE unchanged), 2 usage error."},
    {"patch", "[-i] [LAYOUT] [--merge] PATCH_FILE [FILE]", {"PATCH_FILE"}, 1, CMD_OPERAND_INPUT | CMD_EDIT, IN_DOC,
     OPT_INPLACE | OPT_LAYOUT | OPT_MERGE, cmd_patch, "apply the JSON Patch in PATCH_FILE to the document, print it",
     "PATCH_FILE holds an array of operations (add, remove, replace, move, copy,\n"
     "test) whose paths are JSON Pointers (\"/items/0/name\", \"/a~1b\" for the key\n"
     "a/b, \"/items/-\" for the end of an array). Every operation applies, or\n"
     "none: a failing one is named with its index (from 0) and the document is\n"
     "left as it was.\n"
     "\nOptions:\n"
     "  --merge           PATCH_FILE is a merge patch instead: an object whose\n"
     "                    members replace the document's, objects merging member\n"
     "                    by member, a null removing its member\n" INPLACE_HELP LAYOUT_HELP
     "\nExamples:\n"
     "  kivrane patch -i changes.json store.json\n"
     "  kivrane patch --merge overrides.json conf.json\n"
     "\nExit status: 0 success, 1 failure (nothing printed, FILE unchanged), 2 usage\n"
     "error."},
    {"to-csv", "[--delimiter C|--tsv] [--lines [--strict]] [PATH] [FILE]", {"PATH"}, 0, CMD_OPTIONAL_PATH, IN_SELF,
     OPT_LINES | OPT_DELIM | OPT_ELEMENTS,
     cmd_to_csv, "print the array at PATH (default $) as CSV",
     "A first argument starting with $ is the PATH, anything else the FILE; one\n"
     "starting with . or / (a path as get reads it) is the PATH when a FILE\n"
     "follows.\n"
     "\nOptions:\n"
     "  --lines           each input line is one record (an object): one CSV of\n"
     "                    them all, the columns the union of their keys in\n"
     "                    first-seen order; a bad line is reported and left out\n"
     "  --strict          with --lines: stop at the first bad line, print nothing\n" DELIM_HELP
     ELEMENTS_HELP
     "\nExamples:\n"
     "  kivrane to-csv '$.items' store.json\n"
     "  kivrane to-csv --tsv '$.items' store.json\n"
     "  kivrane to-csv --lines events.jsonl\n"
     "\nExit status: 0 success, 1 failure (also when any line was bad), 2 usage\n"
     "error."},
    {"from-csv", "[--strings|--loose-types] [--rename-duplicates] [--delimiter C|--tsv] [LAYOUT] [--lines] [FILE]",
     {0}, 0, 0, IN_SELF, OPT_LAYOUT | OPT_LINES_OUT | OPT_CSV_IN | OPT_DELIM, cmd_from_csv,
     "read CSV with a header line, print it as a JSON array of objects",
     "One object per record, keyed by the header's names. A record is one line\n"
     "(a line end inside quotes belongs to the field); a short record gets null\n"
     "for its missing fields, a long one is an error naming its line. Fields\n"
     "read as numbers, true, false and null only where they are that JSON text\n"
     "whole (empty: null), else as strings: 02134, +3, 0x1F and NaN stay strings,\n"
     "so what to-csv wrote comes back (but an empty string, which comes back\n"
     "null). A header name given twice is an error naming it; a header alone\n"
     "gives [].\n"
     "\nOptions:\n"
     "  --strings         every field a string: 02134 stays \"02134\", an empty\n"
     "                    field the empty string\n"
     "  --loose-types     the library's first typing: what strtoll and strtod\n"
     "                    read whole is a number (02134 is 2134, 0x1F is 31.0)\n"
     "  --rename-duplicates  a repeated header name becomes NAME_2, NAME_3, ...\n"
     "  --lines           one record per line (JSON Lines) instead of one array\n" DELIM_HELP LAYOUT_HELP
     "\nExamples:\n"
     "  printf 'name,qty\\nrope,3\\n' | kivrane from-csv --lines\n"
     "  printf 'name\\tqty\\nrope\\t3\\n' | kivrane from-csv --tsv --minify\n"
     "  kivrane from-csv --strings --rename-duplicates export.csv\n"
     "\nExit status: 0 success, 1 failure, 2 usage error."},
    {"flatten", "[-s|-n] [--jsonl] [FILE...]", {0}, 0, CMD_MANY_FILES, IN_DOC, OPT_JSONL | OPT_INPUTS | OPT_ELEMENTS, cmd_flatten,
     "print an object mapping every leaf's dotted path to its value",
     "Every scalar of the document, and every empty array or object, in document\n"
     "order, as \"a.b[0]\":VALUE; a key a plain step cannot name is quoted\n"
     "(\"[\\\"a.b\\\"].c\"). kivrane unflatten builds the document back.\n"
     "With several FILEs, the object of each in turn.\n" TEXTS_HELP(EMPTY_NOTHING)
     "\nOptions:\n" INPUTS_HELP JSONL_HELP
     "                    ({\"path\":\"$.a.b[0]\",\"value\":VALUE} a leaf)\n"
     ELEMENTS_HELP
     "\nExamples:\n"
     "  kivrane flatten store.json\n"
     "  kivrane flatten --jsonl store.json\n"
     "\nExit status: 0 success, 1 failure, 2 usage error."},
    {"unflatten", "[-i] [LAYOUT] [FILE]", {0}, 0, 0, IN_TEXT, OPT_INPLACE | OPT_LAYOUT, cmd_unflatten,
     "build the document a flattened object stands for, print it",
     "FILE holds what kivrane flatten prints: an object of paths (\"a.b[0]\", \"$\"\n"
     "for the whole document) and their values. Indexes must ascend from 0.\n"
     "\nOptions:\n" INPLACE_HELP LAYOUT_HELP
     "\nExamples:\n"
     "  kivrane unflatten flat.json\n"
     "  kivrane flatten store.json | kivrane unflatten\n"
     "\nExit status: 0 success, 1 failure (FILE unchanged), 2 usage error."},
    {"search", "[--key|--value|--both] [-y] [-s] [--jsonl] [--lines] PATTERN [FILE...]", {"PATTERN"}, 1,
     CMD_GRADED | CMD_ANY_OK | CMD_MANY_FILES, IN_DOC, OPT_SEARCH | OPT_LINES | OPT_JSONL | OPT_SLURP | OPT_ELEMENTS, cmd_search,
     "find keys and string values containing PATTERN",
     "One line per hit: PATH<TAB>KEY<TAB>VALUE. A key hit shows the key and the\n"
     "member's value as JSON; a value hit an empty KEY and the string, quoted.\n"
     "The match is case-sensitive unless -y is given. A PATTERN starting with\n"
     "- follows --. With several FILEs each line starts with NAME: (as grep's),\n"
     "and each --jsonl row with \"file\":NAME.\n"
     TEXTS_HELP("An input with no JSON text holds nothing to find (exit 1).\n")
     "\nOptions:\n"
     "  -s, --slurp       every JSON text of every input into one array, the one\n"
     "                    document\n"
     "  --key             keys only\n"
     "  --value           string values only\n"
     "  --both            keys and string values (the default)\n"
     "  -y, --ignore-case  match whatever the case, as grep -i does (Unicode's\n"
     "                    simple case folding: \"É\" finds \"é\", \"ß\" does not find\n"
     "                    \"SS\"); hits show the text as it is\n" JSONL_HELP
     "                    ({\"path\":...,\"key\":KEY,\"value\":VALUE} a hit)\n" LINES_HELP
     ELEMENTS_HELP
     "\nExamples:\n"
     "  kivrane search --value Harbour store.json\n"
     "  kivrane search --lines -- -timeout events.jsonl\n"
     "  kivrane search --jsonl --key zip store.json\n"
     "  kivrane search -y --value harbour store.json\n"
     "\nExit status (as grep(1)): 0 something was found, 1 nothing was found,\n"
     "2 trouble or usage error."},
    {"stats", "[-s] [--lines] [FILE...]", {0}, 0, CMD_MANY_FILES, IN_DOC, OPT_LINES | OPT_SLURP | OPT_ELEMENTS, cmd_stats,
     "print size and shape figures as JSON",
     "With several FILEs, one JSON object a line with the name first:\n"
     "{\"file\":NAME,\"bytes\":...}.\n" TEXTS_HELP(EMPTY_NOTHING)
     "\nOptions:\n"
     "  -s, --slurp       every JSON text of every input into one array, the one\n"
     "                    document\n" LINES_HELP
     ELEMENTS_HELP
     "\nExample: kivrane stats conf/*.json\n"
     "\nExit status: 0 success, 1 when any input cannot be read, 2 usage error."},
    {"query", "[-r] [-e] [-s|-n] [--paths|--array|--jsonl] [--pretty] [--lines] QUERY [FILE...]", {"QUERY"}, 1,
     CMD_MANY_FILES, IN_DOC, OPT_QUERY | OPT_RAW | OPT_VLAYOUT | OPT_LINES | OPT_JSONL | OPT_INPUTS | OPT_EXIT | OPT_ELEMENTS,
     cmd_query, "run a query, print one result value per line",
     "The language: kivrane help query. With several FILEs, the results of each\n"
     "in turn.\n" TEXTS_HELP(EMPTY_NOTHING)
     "\nOptions:\n"
     "  -r, --raw         a string result as its text, unquoted and unescaped (as\n"
     "                    jq -r); any other result as JSON\n"
     "  --paths           PATH<TAB>VALUE lines\n"
     "  --array           the results as one JSON array (what --raw printed before\n"
     "                    it took jq's meaning)\n" JSONL_HELP
     "                    ({\"path\":...,\"value\":VALUE} a result)\n" EXIT_HELP INPUTS_HELP VLAYOUT_HELP LINES_HELP
     ELEMENTS_HELP
     "\nExamples:\n"
     "  kivrane query '$.items[?.stock > 0].name' store.json\n"
     "  kivrane query -r '$.staff[].name' store.json\n"
     "  kivrane query -s '.[].store.name' store.json store-next.json\n"
     "  kivrane query -e '.store.open' store.json\n"
     "  kivrane query --lines -r '.user.name' events.jsonl\n"
     "\nExit status: 0 success (also with no result), 1 failure, 2 usage error;\n"
     "with -e: 0 the last value printed is neither false nor null, 1 it is or\n"
     "none was, 2 trouble or usage error."},
    {"jsonpath", "[-r] [--jsonl] [--pretty] [-e] EXPR [FILE...]", {"EXPR"}, 1, CMD_MANY_FILES | CMD_EXPR_FIRST | CMD_ANY_OK | CMD_EXIT_FOUND,
     IN_DOC,
     OPT_RAW | OPT_VLAYOUT | OPT_JSONL | OPT_EXIT | OPT_ELEMENTS, cmd_jsonpath, "run a JSONPath (RFC 9535), print one value per line",
     "The language: kivrane help jsonpath. The nodes come in the order the RFC\n"
     "gives; with several FILEs, those of each FILE in turn.\n"
     "\nOptions:\n"
     "  -r, --raw         a string as its text, unquoted and unescaped; any other\n"
     "                    value as JSON\n" JSONL_HELP
     "                    ({\"path\":\"$['a'][0]\",\"value\":VALUE} a node, the path\n"
     "                    normalized as the RFC writes it)\n" VLAYOUT_HELP
     "  -e, --exit-status exit 1 when no node was found (in any FILE)\n"
     ELEMENTS_HELP
     "\nExamples:\n"
     "  kivrane jsonpath '$.items[?@.price > 10].name' store.json\n"
     "  kivrane jsonpath -r '$..name' store.json\n"
     "  kivrane jsonpath --jsonl '$.items[-1]' store.json\n"
     "\nExit status: 0 after a valid expression, whether or not anything was found\n"
     "(with -e: 1 when nothing was), 1 failure (an expression the grammar refuses,\n"
     "an input that is not JSON), 2 usage error."},
};

// Counted from the table itself, so a row added to commands[] reaches both the help listing and
// the lookup with no number to update.
#define NCOMMANDS (sizeof commands / sizeof commands[0])

// Shown by "kivrane help query", while "kivrane query --help" shows the command's options from the
// table. It is written with fputs, so a percent sign in it would need no doubling.
static const char query_help[] =
    "The query language of kivrane query\n"
    "\n"
    "A query is a pipeline of stages joined by |. Each stage works on every result\n"
    "of the one before; the results of the last print one per line, in document\n"
    "order. On {\"items\":[{\"name\":\"rope\",\"price\":5,\"tags\":[\"red\"]},\n"
    "{\"name\":\"tent\",\"price\":150}],\"shop\":{\"open\":true}}:\n"
    "\n"
    "  $   .                  the value itself           $           the document\n"
    "  .NAME  $.NAME  NAME    a member (NAME: letters,   .shop.open  true\n"
    "                         digits and _)\n"
    "  [\"KEY\"]  .[\"KEY\"]      a member by its key as a   $[\"shop\"][\"open\"]  true\n"
    "                         JSON string, for any key:\n"
    "                         [\"a.b\"], [\"first name\"]\n"
    "  [N]  .[N]              element N, from 0          .items[1].name  \"tent\"\n"
    "  []  .[]                every element, or every    .items[].price  5, 150\n"
    "                         member's value\n"
    "  .length                string bytes, elements,    .items.length  2\n"
    "                         members; else 0\n"
    "  [?OPERAND]  .[?OPERAND]  the elements (or the     .items[?.tags].name  \"rope\"\n"
    "                         value) where OPERAND is\n"
    "                         true: not null, false, 0\n"
    "                         or \"\"\n"
    "  [?A OP B]              where the comparison       .items[?.price < 100].name\n"
    "                         holds; OP: == != < <= > >=                     \"rope\"\n"
    "  A | B                  B on every result of A     .items[] | .name  \"rope\", \"tent\"\n"
    "  map(P)                 each array turned into     .items | map(.price)  [5,150]\n"
    "                         the array of P's results\n"
    "                         over its elements\n"
    "\n"
    "Operands are paths relative to the value tested (.price, .tags.length, or .\n"
    "for the value itself: .items[].price | .[?. > 100]) or\n"
    "literals: numbers (10, -2.5, 1e3), \"strings\" with JSON escapes, true, false,\n"
    "null. Numbers compare as numbers, strings byte by byte; values of different\n"
    "kinds by kind: null < false < true and numbers < strings < arrays < objects.\n"
    "There are no boolean connectives or arithmetic; a filter holds one comparison.\n"
    "\n"
    "Examples:\n"
    "  kivrane query '$.items[?.price >= 10].name' store.json\n"
    "  kivrane query -r '.items[] | .name' store.json\n"
    "  kivrane query --paths '.items[].price' store.json\n"
    "  kivrane query '.items[].price | .[?. > 100]' store.json\n"
    "  kivrane query . store.json\n"
    "  kivrane query '.items | map(.name) | .length' store.json\n";

// The examples share the one sample document given near the top, so a change to that sample means
// working out the results beside them again.
static const char jsonpath_help[] =
    "JSONPath as RFC 9535 defines it, in kivrane jsonpath\n"
    "\n"
    "An expression starts at $, the document, and each segment after it selects\n"
    "from every node the one before selected; the nodes print one per line, in\n"
    "the order the RFC gives (members of an object in the document's order). On\n"
    "{\"items\":[{\"name\":\"rope\",\"price\":5,\"tags\":[\"red\"]},{\"name\":\"tent\",\n"
    "\"price\":150,\"id\":\"T-1\"}],\"shop\":{\"open\":true,\"id\":\"S-9\"}}:\n"
    "\n"
    "  $                      the document itself\n"
    "  $.shop.open            a member by name: true\n"
    "  $['shop'][\"open\"]      the same, by quoted names (any key): true\n"
    "  $.shop.*               every member's value: true, \"S-9\"\n"
    "  $.items[*].name        every element: \"rope\", \"tent\"\n"
    "  $.items[1].price       an element, from 0: 150\n"
    "  $.items[-1].name       from the end: \"tent\"\n"
    "  $.items[0:2].price     a slice START:END:STEP: 5, 150\n"
    "  $.items[::-1].name     backwards: \"tent\", \"rope\"\n"
    "  $.items[0,1].price     several selectors: 5, 150\n"
    "  $..id                  descendants at any depth: \"T-1\", \"S-9\"\n"
    "  $..[?@ == 'red']       the same for any selector: \"red\"\n"
    "  $..*                   every value below the document\n"
    "  $.items[?@.price > 10].name          a filter, @ the node tested: \"tent\"\n"
    "  $.items[?@.tags].name                a member exists: \"rope\"\n"
    "  $.items[?!@.tags].name               it does not: \"tent\"\n"
    "  $.items[?@.price < 10 || @.id == 'T-1'].name   or: \"rope\", \"tent\"\n"
    "  $.items[?(@.price > 1 && @.price < 100)].name  and: \"rope\"\n"
    "  $.items[?@.price == $.items[0].price].name      $ inside: \"rope\"\n"
    "  $.items[?length(@.name) == 4].price  characters, elements or members: 5, 150\n"
    "  $.items[?count(@.tags[*]) == 1].name  how many nodes: \"rope\"\n"
    "  $.items[?match(@.id, 'T-[0-9]')].price   I-Regexp, the whole text: 150\n"
    "  $.items[?search(@.name, 'en')].price     I-Regexp, any part: 150\n"
    "  $.items[?value(@.tags[*]) == 'red'].name  one node's value: \"rope\"\n"
    "\n"
    "Comparisons (== != < <= > >=) take literals (numbers, 'strings' or\n"
    "\"strings\" with JSON's escapes, true, false, null), singular queries (names\n"
    "and indexes only: @.a[0]) and length(), count(), value(). Numbers compare as\n"
    "numbers and strings by character; values of different kinds are never\n"
    "ordered, and == compares arrays and objects by value. A query that finds\n"
    "nothing equals only another that finds nothing. match() and search() are\n"
    "false for a pattern that is not I-Regexp. Whitespace may stand between\n"
    "segments and inside brackets, never before the $ or after the end.\n"
    "\n"
    "Examples:\n"
    "  kivrane jsonpath '$.items[?@.price > 10].name' store.json\n"
    "  kivrane jsonpath -r '$..name' store.json\n"
    "  kivrane jsonpath --jsonl '$.items[?match(@.id, \"T-.*\")]' store.json\n";

/* ---- help ---------------------------------------------------------------- */

static void print_help(FILE *f, const void *unused) {
    (void)unused;
    // This part goes through fputs and not fprintf, so nothing in the text is read as a
    // conversion. The command list between the two blocks comes from the table.
    fputs("Usage: kivrane COMMAND [OPTIONS] [ARGUMENTS] [FILE...]\n"
         "\n"
         "Works on JSON documents read from FILE, or from standard input when FILE\n"
         "is - or absent.\n"
         "\n"
         "Commands:\n",
          f);
    // The name column is 9 wide, which is the length of the longest name, "unflatten". A longer
    // name would not be cut, but its summary would be pushed out of line with the rest.
    for (size_t i = 0; i < NCOMMANDS; i++)
        fprintf(f, "  %-9s %s\n", commands[i].name, commands[i].summary);
    // The limit of 256 threads and the three words for --color are checked in jobs_of and
    // choose_color; this text has to follow them.
    fputs("\n"
         "Options of every command:\n"
         "  -h, --help          describe the command\n"
         "  --color=WHEN        colour JSON output: auto (the default: when standard\n"
         "                      output is a terminal and NO_COLOR is unset), always,\n"
         "                      never; --color alone is always\n"
         "  --comments          the documents may hold comments and trailing commas\n"
         "  --json5             the documents are JSON5 (comments, single quotes,\n"
         "                      unquoted keys, hexadecimal numbers, ...)\n"
         "  -j N, --jobs N      spread the work over N threads (1 to 256; default:\n"
         "                      the cores this process may run on): several FILEs,\n"
         "                      the lines of --lines, a large from-csv input, the\n"
         "                      array of --elements and the output of format of a\n"
         "                      large FILE; the output, messages and exit status\n"
         "                      are those of -j 1\n"
         "  --                  ends the options\n"
         "A byte-order mark before a document is skipped. --comments and --json5 apply\n"
         "to the documents the commands read (FILE, and diff's A and B); a patch\n"
         "file is strict JSON, a byte-order mark skipped; validate and format --check\n"
         "judge the text as it is.\n"

         "LAYOUT is --pretty, --minify, --sorted, --sort-keys, --indent N or --tab,\n"
         "and --force to write a pretty form past 64 times the input and 1 GiB.\n"
         "\n"
         "Exit status: 0 success, 1 failure (the reason on standard error), 2 usage\n"
         "error. validate and format --check exit 1 for a text not valid or not\n"
         "formatted; diff and search exit 0 or 1 for their answer (equal or not,\n"
         "found or not) and 2 for trouble, as get -e and query -e do (1: the last\n"
         "value printed was false or null, or none was).\n"
         "\n"
         "kivrane COMMAND --help (or kivrane help COMMAND) describes one command;\n"
         "kivrane help query the query language, kivrane help jsonpath JSONPath;\n"
         "kivrane --version the version.\n",
          f);
}

// Takes its command as an untyped pointer to match the callback that show_help expects, so a
// caller must pass a struct command and nothing else.
static void print_command_help(FILE *f, const void *command) {
    const struct command *c = command;
    // The first letter is raised with ASCII arithmetic: 'p' is 112, less 97 plus 65 is 80, 'P'.
    // The rest of the summary follows from its second character. A summary beginning with anything
    // but a to z would print a wrong character here.
    fprintf(f, "Usage: kivrane %s %s\n\n%c%s.\n", c->name, c->synopsis, c->summary[0] - 'a' + 'A', c->summary + 1);
    // An empty details string prints nothing, not even a blank line, so a command can do without
    // one.
    if (c->details[0])
        fprintf(f, "%s\n", c->details);
}

// The unused parameter is there only so that the function has the type show_help calls.
static void print_query_help(FILE *f, const void *unused) {
    (void)unused;
    fputs(query_help, f);
}

/* Whether a program is on the PATH. */
static int on_path(const char *name) {
    // With PATH unset, the loop runs over an empty string and the answer is 0.
    const char *path = getenv("PATH");
    char file[PATH_MAX];
    // Walks the list without copying or changing it: p stands at the start of an entry and n is
    // the entry's length up to the colon or the end.
    for (const char *p = path ? path : ""; *p;) {
        size_t n = strcspn(p, ":");
        // An empty entry is skipped. A name too long for the buffer makes snprintf return at least
        // the buffer's size, and the entry is passed over too, so a path cut short is never
        // tested.
        if (n > 0 && snprintf(file, sizeof file, "%.*s/%s", (int)n, p, name) < (int)sizeof file &&
            access(file, X_OK) == 0)
            return 1;
        // Steps over the entry and its colon, if it has one. In "/bin:/usr/bin" the first step is
        // 4 + 1 = 5 and lands on the second slash group; after the last entry p[n] is the
        // terminator, so only n is added and p stops on it. Adding one regardless would carry p
        // past the end of the string.
        p += n + (p[n] == ':');
    }
    return 0;
}

/* Help longer than the terminal goes through the pager ($PAGER, else less
 * when there is one), as man and git page; into a pipe or a file it is
 * written as it is. A pager that cannot be started leaves the help on the
 * terminal. */
static void show_help(void (*write)(FILE *f, const void *ctx), const void *ctx) {
    // The parameter write is the help printer passed in, and within this function it hides the
    // system call of that name.
    if (!isatty(STDOUT_FILENO)) {
        write(stdout, ctx);
        return;
    }
    char *text = NULL;
    size_t len = 0;
    // The help is first collected in memory, because its length decides whether a pager is wanted.
    // If the stream cannot be made, the text goes straight out: help is worth more than paging.
    FILE *m = open_memstream(&text, &len);
    if (m == NULL) {
        write(stdout, ctx);
        return;
    }
    write(m, ctx);
    // The buffer and its length are final only once the stream has been closed, so text and len
    // must not be read before this. A failed close may mean an incomplete text; it is dropped and
    // the help is printed afresh from the start.
    if (fclose(m) != 0) {
        free(text);
        write(stdout, ctx);
        return;
    }
    size_t lines = 0;
    // Counts line feeds, so a line that wraps on a narrow terminal still counts as one.
    for (size_t i = 0; i < len; i++)
        lines += text[i] == '\n';
    struct winsize ws;
    // 24 rows stand in when the terminal does not tell its size or reports zero rows; a zero would
    // send even the shortest help to a pager.
    size_t rows = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 ? ws.ws_row : 24;
    // A PAGER that is set but empty is kept as it is and turns paging off below; less is looked
    // for only when the variable is not set at all.
    const char *pager = getenv("PAGER");
    if (pager == NULL)
        pager = on_path("less") ? "less" : NULL;
    // Stays 0 on every path that did not get the help to a pager, and the text is then written to
    // standard output below. Only a pager known to have run sets it, which keeps the help from
    // being shown twice.
    int paged = 0;
    // A help as long as the screen is paged too, since the shell's prompt needs a row: on 24 rows,
    // 24 lines are paged and 23 are not. Naming cat as the pager would only add a process, so it
    // is treated as no pager.
    if (lines >= rows && pager && pager[0] && strcmp(pager, "cat") != 0) {
        // The last argument 0 leaves a LESS the user has already set untouched.
        setenv("LESS", "FRX", 0); /* one screen: no pager; colours pass */
        // Anything still waiting in the buffer has to come out before the pager writes to the same
        // terminal, or it would appear after the pager's output.
        fflush(stdout);
        FILE *p = popen(pager, "w");
        if (p != NULL) {
            // Without this, a user quitting the pager early would kill the program with SIGPIPE
            // during the write or the close. It is set after popen because an ignored signal stays
            // ignored in a started program; this way the pager keeps the disposition that was
            // there before. The old handler is put back once the pipe is closed.
            void (*was)(int) = signal(SIGPIPE, SIG_IGN); /* the reader may quit before the end */
            fwrite(text, 1, len, p);
            // pclose flushes what is left and waits for the pager to end, so the program does not
            // go on, or exit, while the user is still reading.
            int st = pclose(p);
            signal(SIGPIPE, was);
            // popen runs the pager through the shell, which exits with 127 when it cannot find the
            // command. That case and a failed pclose count as not shown; another exit status, or
            // death by a signal, counts as shown, since the user has probably seen the text.
            paged = st != -1 && !(WIFEXITED(st) && WEXITSTATUS(st) == 127);
        }
    }
    if (!paged)
        fwrite(text, 1, len, stdout);
    free(text);
}

/* Help goes to standard output; one that cannot be written is a failure. */
static int help_done(void) {
    // Output is buffered, so a full disk or a closed descriptor may show only at the flush. ferror
    // also catches an error from an earlier write, which a flush of an empty buffer would not
    // report.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "kivrane: cannot write standard output: %s\n", strerror(errno));
        return EXIT_FAILURE;
    }
    return 0;
}

/* ---- argument parsing ----------------------------------------------------- */

static int usage_error(const char *fmt, const char *arg) {
    // The format takes exactly one string. A fixed message is passed as the argument of "%s"
    // rather than as the format, so a percent sign in it would be harmless. The result lets a
    // caller report and leave in one statement.
    fputs("kivrane: ", stderr);
    fprintf(stderr, fmt, arg);
    // Points to the command's own help once a command is known, and to the general help before
    // that, as for a missing or unknown command.
    if (current)
        fprintf(stderr, " (try 'kivrane %s --help')\n", current->name);
    else
        fputs(" (try 'kivrane --help')\n", stderr);
    return ST_USAGE;
}

// Lets a negative number stand as an operand: in kivrane set '$.a' -5 the -5 is the VALUE, with no
// -- before it. It follows that no option may begin with a dash and a digit, for main would take
// it as an operand.
static int looks_like_number(const char *arg) { return arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9'; }

/* Layout options as given; checked against each other once all are read. */
struct layout_opts {
    // Kept apart from the final layout in struct args so that resolve_layout can see what was
    // asked for and refuse contradictions. Writing to the layout directly would lose that, with a
    // later option overwriting an earlier one.
    int pretty, minify, sorted, sort_keys, tab;
    // 0 is a real answer (print minified), so it cannot also mean "not given". main has to start
    // this at -1; the zero of a plain initializer would read as --indent 0.
    int indent; /* -1: not given */
};

// What main and take_option share while they walk the command line. The index i belongs to both:
// main moves it from argument to argument, and take_option moves it one further when an option
// uses the next argument as its value.
struct parse {
    struct args *a;
    struct layout_opts lo;
    // The word after --color=, pointing into argv, or NULL when the option was not given. It is
    // judged by choose_color only after the whole line has been read.
    const char *color;
    char *const *argv;
    int argc, i;
};

/* Takes one option: 1 taken, 0 not one of the command's, ST_USAGE after a
 * usage message. */
static int take_option(struct parse *ps, const char *opt) {
    // Each test needs both the command's bit and the spelling. The assignments of 1 double as the
    // answer "taken", which is why they stand in return statements; a field set to another value
    // must return 1 separately, as --indent does.
    struct args *a = ps->a;
    unsigned allowed = current->options;
    if ((allowed & OPT_INPLACE) && (!strcmp(opt, "-i") || !strcmp(opt, "--in-place")))
        return a->in_place = 1;
    // The layout options that both groups of commands have; the ones that make sense only for
    // whole documents follow in a block of their own.
    if (allowed & (OPT_LAYOUT | OPT_VLAYOUT)) {
        if (!strcmp(opt, "--pretty"))
            return ps->lo.pretty = 1;
        if (!strcmp(opt, "--tab"))
            return ps->lo.tab = 1;
        if (!strcmp(opt, "--force"))
            return a->force = 1;
        // Comparing 8 characters and then asking for the end or an equals sign accepts "--indent"
        // and "--indent=2" but not "--indentation", which goes on to be an unknown option. The
        // other options with a value use the same pattern with their own lengths.
        if (!strncmp(opt, "--indent", 8) && (opt[8] == '\0' || opt[8] == '=')) {
            // The value follows the equals sign or is the next argument, in which case moving
            // ps->i keeps main from reading it again as an operand. NULL means the line ended.
            // "--indent=" yields an empty string, which the digit test below refuses.
            const char *n = opt[8] == '=' ? opt + 9 : ps->i + 1 < ps->argc ? ps->argv[++ps->i] : NULL;
            if (n == NULL)
                return usage_error("%s needs a number", "--indent");
            // Asks for a single digit from 0 to 8, so "10", "9", "-1" and "2x" are refused alike.
            // The || and && stop at the terminator of an empty string.
            if (!(n[0] >= '0' && n[0] <= '8' && n[1] == '\0'))
                return usage_error("--indent takes 0 to 8, not '%s'", n);
            ps->lo.indent = n[0] - '0';
            return 1;
        }
    }
    if (allowed & OPT_LAYOUT) {
        if (!strcmp(opt, "--minify"))
            return ps->lo.minify = 1;
        if (!strcmp(opt, "--sorted"))
            return ps->lo.sorted = 1;
        if (!strcmp(opt, "--sort-keys"))
            return ps->lo.sort_keys = 1;
    }
    if ((allowed & OPT_JSON) && !strcmp(opt, "--json"))
        return a->json = 1;
    if ((allowed & OPT_JSONL) && !strcmp(opt, "--jsonl"))
        return a->jsonl = 1;
    if (allowed & OPT_SEARCH) {
        if (!strcmp(opt, "--key") || !strcmp(opt, "--value") || !strcmp(opt, "--both")) {
            // Stores the option without its two dashes, so "--key" becomes "key"; the pointer
            // stays valid because it points into argv. When several are given the last one counts,
            // and main supplies "both" when none is.
            a->search_mode = opt + 2;
            return 1;
        }
        /* -y, grep's old name for -i: -i stays --in-place in every command. */
        if (!strcmp(opt, "-y") || !strcmp(opt, "--ignore-case"))
            return a->ignore_case = 1;
    }
    if ((allowed & OPT_QUERY) && !strcmp(opt, "--paths"))
        return a->paths = 1;
    if ((allowed & OPT_QUERY) && !strcmp(opt, "--array"))
        return a->array = 1;
    if ((allowed & OPT_EXIT) && (!strcmp(opt, "-e") || !strcmp(opt, "--exit-status")))
        return a->exit_status = 1;
    if ((allowed & OPT_RAW) && (!strcmp(opt, "-r") || !strcmp(opt, "--raw")))
        return a->raw = 1;
    // get has OPT_RAW as well as OPT_TEXT, the editing commands only OPT_TEXT. That difference
    // decides whether --text speaks of the value printed or of the VALUE argument.
    if ((allowed & OPT_TEXT) && !strcmp(opt, "--text")) {
        if (allowed & OPT_RAW) /* get --text: the text of the value, as -r */
            return a->raw = 1;
        return a->text_value = 1;
    }
    // One field serves two meanings: lines read, for commands with OPT_LINES, and lines written,
    // for from-csv. Code that reads a->lines therefore has to know which bit the command has, as
    // resolve_layout does.
    if ((allowed & (OPT_LINES | OPT_LINES_OUT)) && !strcmp(opt, "--lines"))
        return a->lines = 1;
    // Tied to OPT_LINES alone, so from-csv, whose --lines is about output, does not accept it.
    if ((allowed & OPT_LINES) && !strcmp(opt, "--strict"))
        return a->strict = 1;
    if ((allowed & OPT_CHECK) && !strcmp(opt, "--check"))
        return a->check = 1;
    if ((allowed & OPT_ELEMENTS) && !strncmp(opt, "--elements", 10) && (opt[10] == '\0' || opt[10] == '=')) {
        // An empty PATH after the equals sign passes here, for only a missing argument is an error
        // at this point. The text itself is not examined by the parser.
        a->elements = opt[10] == '=' ? opt + 11 : ps->i + 1 < ps->argc ? ps->argv[++ps->i] : NULL;
        return a->elements ? 1 : usage_error("%s needs a PATH", "--elements");
    }
    if ((allowed & OPT_EDIT_QUERY) && !strncmp(opt, "--query", 7) && (opt[7] == '\0' || opt[7] == '=')) {
        // The query takes the place of PATH: main puts it into the first operand and then expects
        // one argument fewer.
        const char *q = opt[7] == '=' ? opt + 8 : ps->i + 1 < ps->argc ? ps->argv[++ps->i] : NULL;
        if (q == NULL)
            return usage_error("%s needs a QUERY", "--query");
        a->query = q;
        return 1;
    }
    if ((allowed & OPT_SLURP) && (!strcmp(opt, "-s") || !strcmp(opt, "--slurp")))
        return a->slurp = 1;
    if ((allowed & OPT_NULL) && (!strcmp(opt, "-n") || !strcmp(opt, "--null-input")))
        return a->null_input = 1;
    if ((allowed & OPT_PATCH) && !strcmp(opt, "--patch"))
        return a->patch = 1;
    if ((allowed & OPT_MERGE) && !strcmp(opt, "--merge"))
        return a->merge_patch = 1;
    // Worked out ahead of the test because --tsv and --delimiter share the checks below, including
    // the one against two different delimiters.
    int tsv = !strcmp(opt, "--tsv");
    if ((allowed & OPT_DELIM) && (tsv || (!strncmp(opt, "--delimiter", 11) && (opt[11] == '\0' || opt[11] == '=')))) {
        // For --tsv the character is fixed and no argument is used up. "--delimiter=" is 12
        // characters long, so its value begins at offset 12.
        const char *c = tsv ? "\t" : opt[11] == '=' ? opt + 12 : ps->i + 1 < ps->argc ? ps->argv[++ps->i] : NULL;
        if (c == NULL)
            return usage_error("%s needs a character", "--delimiter");
        // Refuses an empty value and an ASCII character followed by more. A longer value starting
        // with a non-ASCII byte is let through on purpose: it may be one character in UTF-8, and
        // the next test has the message that fits it. A backslash followed by t, typed by someone
        // wanting a tab, gets a hint to use --tsv.
        if (c[0] == '\0' || (c[1] != '\0' && (unsigned char)c[0] <= 0x7F))
            return usage_error(strcmp(c, "\\t") ? "--delimiter takes one character, not '%s'"
                                                 : "--delimiter takes one character, not '%s' (--tsv gives the tab)",
                               c);
        /* The library refuses these too; here they are a usage error, before any input is read. */
        unsigned char b = (unsigned char)c[0]; /* one character, or a non-ASCII one refused here */
        // Setting bit 0x20 turns a capital letter into its small one ('A' 0x41 becomes 0x61), so
        // one range covers both cases. Neighbours of the letters stay outside it: '[' 0x5B becomes
        // 0x7B, above 'z', and '@' 0x40 becomes 0x60, below 'a'. The byte is unsigned so that
        // values above 0x7F compare as such.
        if (b == '"' || b == '\n' || b == '\r' || b > 0x7F || b == '+' || b == '-' || b == '.' || (b >= '0' && b <= '9') ||
            ((b | 0x20) >= 'a' && (b | 0x20) <= 'z'))
            return usage_error("%s", "--delimiter cannot be a double quote, a line end, a letter, a digit, '+', '-', '.' "
                                     "or a non-ASCII byte");
        // Zero stands for "none given yet", which is free for that use because an empty value was
        // refused above. With --tsv followed by --delimiter ';' the stored tab differs from the
        // semicolon, and the line is refused instead of one silently winning.
        if (a->delimiter && a->delimiter != c[0])
            return usage_error("%s", "one delimiter only: --delimiter or --tsv, once");
        a->delimiter = c[0];
        return 1;
    }
    if ((allowed & OPT_CSV_IN) && !strcmp(opt, "--loose-types"))
        return a->loose_types = 1;
    if ((allowed & OPT_CSV_IN) && !strcmp(opt, "--strings"))
        return a->strings = 1;
    if ((allowed & OPT_CSV_IN) && !strcmp(opt, "--rename-duplicates"))
        return a->rename_duplicates = 1;
    // Not known to this command, although it may be an option of another. main prints the message,
    // so nothing is reported here.
    return 0;
}

/* The layout the options ask for. Choices that cannot hold together are a
 * usage error, never the last one silently winning. */
static int resolve_layout(const struct layout_opts *lo, struct args *a) {
    // True for commands that print picked values and not whole documents. It only changes the
    // default, from pretty to minified.
    int value_only = (current->options & OPT_VLAYOUT) != 0;
    struct layout *l = &a->layout;
    // Set even when the output will be minified, so the field holds a usable width whatever the
    // options were.
    l->indent = 4;
    // from-csv with --lines starts minified because a record has to stay on one line. A command
    // with no layout options at all also gets pretty = 1 here, so this field alone does not say
    // that the user asked for it.
    l->pretty = !value_only && !(a->lines && (current->options & OPT_LINES_OUT));
    // --sorted includes minifying, hence its own hint towards --sort-keys --pretty, which does
    // combine.
    if (lo->pretty && (lo->minify || lo->sorted))
        return usage_error("%s", lo->sorted ? "--sorted is minified; for sorted keys in the pretty layout use "
                                              "--sort-keys --pretty"
                                            : "--pretty and --minify do not combine");
    // Tests for indent >= 0 and not > 0, so --minify --indent 0 is refused as well, although both
    // ask for the same form.
    if ((lo->minify || lo->sorted) && (lo->tab || lo->indent >= 0))
        return usage_error("%s do not combine", lo->tab ? "--tab and --minify" : "--indent and --minify");
    if (lo->tab && lo->indent >= 0)
        return usage_error("%s", "--tab and --indent do not combine");
    // --tab and a positive --indent bring the pretty form along, which matters for commands that
    // start minified: get --indent 2 needs no --pretty.
    if (lo->pretty || lo->tab || lo->indent > 0)
        l->pretty = 1;
    // Comes after the step above so that --pretty --indent 0 ends minified. --minify and --sorted
    // cannot meet --pretty here, as that pair has already been refused.
    if (lo->minify || lo->sorted || lo->indent == 0)
        l->pretty = 0;
    if (lo->indent > 0)
        l->indent = lo->indent;
    // With tab set, indent still holds 4; the two options cannot both have been given by this
    // point.
    l->tab = lo->tab;
    l->sort_keys = lo->sort_keys || lo->sorted;
    // Records that the user chose a layout, even one equal to the default. Without it, --indent 4
    // could not be told from no option at all, and an edit in place could not know whether to keep
    // the file's own look.
    l->given = lo->pretty || lo->minify || lo->sorted || lo->sort_keys || lo->tab || lo->indent >= 0;
    // Here even --minify is refused, though it would change nothing. The test looks at the options
    // and not at l->pretty, which is already 0 for this case by default.
    if (a->lines && (current->options & OPT_LINES_OUT) &&
        (lo->pretty || lo->minify || lo->sorted || lo->sort_keys || lo->tab || lo->indent >= 0))
        return usage_error("%s", "--lines prints one record per line, minified, in the header's order");
    return 0;
}

/* ---- the driver ----------------------------------------------------------- */

static int worse(int so_far, int rc) {
    // Folds the results of two runs into one. For search, NO then OK then NO gives OK, since one
    // hit is enough; for format --check, OK then NO then OK gives NO. Failure outweighs both. For
    // these three codes the order of the runs does not change the outcome.
    if (so_far == ST_FAIL || rc == ST_FAIL)
        return ST_FAIL;
    if (current->flags & CMD_ANY_OK)
        return so_far == ST_OK || rc == ST_OK ? ST_OK : ST_NO;
    return so_far == ST_NO || rc == ST_NO ? ST_NO : ST_OK;
}

/* The form the command takes its input in. A document the library loads
 * itself is read in place at the file's size; a text the tool reads is
 * copied once more by the parse, so only what needs the text gets it. */
static int input_of(const struct args *a) {
    // format is listed as taking text, but it needs that only to compare the text with its
    // formatted form; without --check it works on the loaded document.
    if ((current->flags & CMD_TEXT_TO_CHECK) && !a->check)
        return IN_DOC;
    // validate reads a whole input by itself, while with --lines it is handed each line as text,
    // which is what its table entry says.
    if ((current->flags & CMD_WHOLE_BY_FD) && !a->lines)
        return IN_SELF;
    return current->input;
}

/* With no JSON text in an input there is nothing to do: no failure, but
 * for an edit, which would have nothing to write, and a search, which has
 * found nothing. */
static int no_text(const struct args *a) {
    // The message names the input itself, so the prefix in where is taken away for the moment;
    // with several inputs the name would otherwise appear twice. It is put back since the caller
    // still relies on it.
    if (current->flags & CMD_EDIT) {
        const char *saved = where;
        where = NULL;
        fail_msg("%s: no JSON text to edit", input_name(a->file));
        where = saved;
        return ST_FAIL;
    }
    // For a search the answer must be "no": an OK here would make worse report a hit for the whole
    // run when an empty file stands among the inputs.
    return (current->flags & CMD_ANY_OK) ? ST_NO : ST_OK;
}

// Carries the running result through each_text, whose callback has only an untyped pointer to work
// with.
struct text_run {
    struct args *a;
    // A start of ST_OK would be wrong for commands with CMD_ANY_OK: worse would then give ST_OK
    // however many documents answered no. The value -1 means that the first result is taken as it
    // is.
    int worst; /* -1 before the first */
};

// The callback for ordinary document input. It returns the command's own result to the walker, and
// keeps the combined one in the context for run_input.
static int run_text(void *ctx, char *text) {
    struct text_run *t = ctx;
    (void)text; /* the current document */
    int rc = current->run(t->a);
    t->worst = t->worst < 0 ? rc : worse(t->worst, rc);
    return rc;
}

/* Every text of every input into one array, the document the command runs on. */
struct slurp {
    // A memory stream opened and closed by run_slurped; slurp_text only appends to it.
    FILE *array;
    // The number of texts written so far, over all inputs. Zero at the end means that not even the
    // opening bracket has been written.
    long count;
};

static int slurp_text(void *ctx, char *text) {
    struct slurp *s = ctx;
    // The count before the increment chooses the separator: the texts 1 and {"a":2} give "[1" and
    // then ",{"a":2}". The closing bracket is left to run_slurped, which alone knows when the last
    // input has been read.
    fputs(s->count++ ? "," : "[", s->array);
    fputs(text, s->array);
    return ST_OK;
}

// Joins the texts as characters and parses the result once, so the command sees a single ordinary
// document. The texts of all inputs are in memory together before the command starts.
static int run_slurped(struct args *a) {
    char *text = NULL;
    size_t size = 0;
    struct slurp s = {open_memstream(&text, &size), 0};
    if (s.array == NULL)
        return fail_msg("out of memory");
    // With no FILE there is still one round, with NULL as the name for standard input. The loop
    // stops at the first result other than ST_OK, since an array lacking one of its inputs would
    // be a wrong document.
    int n = a->nfiles ? a->nfiles : 1, rc = ST_OK;
    for (int i = 0; i < n && rc == ST_OK; i++) {
        // The count given back is not used; s.count, which runs on over the inputs, decides the
        // brackets.
        long texts;
        rc = each_text(a->nfiles ? a->files[i] : NULL, 2, 0, slurp_text, &s, &texts);
    }
    // With no text at all both brackets are written here, so the command runs on an empty array
    // and not on nothing.
    fputs(s.count ? "]" : "[]", s.array);
    // Only the close tells whether the memory stream took everything written to it; the earlier
    // fputs calls are not checked one by one.
    if (fclose(s.array) != 0) {
        free(text);
        return fail_msg("out of memory");
    }
    if (rc == ST_OK) {
        // The array belongs to no single input, so the file and its shown name are cleared before
        // the command runs.
        a->file = NULL;
        a->shown = NULL;
        // The joined text is read with the same flags as any other document. The buffer is freed
        // only after the command has finished.
        rc = kivrane_parse_opts(doc, text, read_flags) == 0 ? current->run(a) : fail_lib("cannot load the slurped texts");
    }
    free(text);
    return rc;
}

// Handles one line for both each_line and the worker threads, so what differs between a document
// command and a text command is settled here.
static int run_line(void *ctx, char *line, size_t len, long lineno) {
    struct args *a = ctx;
    a->lineno = lineno;
    // Set to this line's length and not to the file's, so a measure taken against the input size
    // is taken against the document at hand.
    input_bytes = (long long)len;
    if (input_of(a) == IN_DOC && kivrane_parse_opts(doc, line, read_flags) != 0)
        return fail_lib("cannot load");
    // Set for document commands too, after the document has been loaded from the same line. The
    // pointer is borrowed from the caller and nothing here frees it.
    a->text = line;
    return current->run(a);
}

/* One input: the file a->file, whole or line by line. */
static int run_input(struct args *a) {
    // Comes first because --elements replaces the ways of reading below. main has already refused
    // it together with --lines and --in-place.
    if (a->elements)
        return run_elements(a, current->run);
    // Asks the table and not input_of: commands listed as IN_SELF, to-csv and from-csv among them,
    // give --lines a meaning of their own and must see the whole input.
    if (a->lines && current->input != IN_SELF) {
        // Passed on so that the results of many lines are combined as worse would combine files:
        // one hit is enough for a search.
        int any_ok = (current->flags & CMD_ANY_OK) != 0;
        line_spread = spread_new(a, run_line, a->file, a->strict, any_ok); /* NULL: on this thread */
        int rc = each_line(a->file, run_line, a, a->strict, any_ok);
        // Freed and set to NULL before returning, because this function runs again for the next
        // FILE and must not meet the spread of the last one.
        spread_free(line_spread);
        line_spread = NULL;
        // Back to 0 so that a later message about the input as a whole does not carry the number
        // of its last line.
        a->lineno = 0;
        return rc;
    }
    if (input_of(a) == IN_DOC) {
        struct text_run t = {a, -1};
        long texts;
        // Each text is loaded and handed to run_text in turn. The edit-in-place flag goes along
        // because a file to be replaced must hold one text only.
        int rc = each_text(a->file, 1, a->in_place, run_text, &t, &texts);
        // Covers trouble in reading or parsing, which can come after some documents have already
        // run; the combined result of those does not hide it.
        if (rc == ST_FAIL)
            return ST_FAIL;
        // With no texts, t.worst is still -1, which is no ST_ code, so the count has to be looked
        // at first.
        return texts == 0 ? no_text(a) : t.worst;
    }
    if (input_of(a) == IN_TEXT) {
        a->text = read_input(a->file);
        if (a->text == NULL)
            return ST_FAIL;
        int rc = current->run(a);
        // The command has only borrowed the text. The pointer is cleared so that no later input
        // can find the old one.
        free_input(a->text);
        a->text = NULL;
        return rc;
    }
    // IN_SELF: the command opens and reads a->file on its own.
    return current->run(a);
}

/* One of several inputs, its messages naming it. */
static int run_named(struct args *a) {
    where = a->shown;
    // The prefix is in place only while this input is handled, so messages given before or after
    // do not name a file they have nothing to do with. For a single input a->shown is NULL and
    // there is no prefix.
    int rc = run_input(a);
    where = NULL;
    return rc;
}

/* --elements: several FILEs each read whole by a worker when every one is
 * a regular file of at most this size (a few batches, whose hand-out and
 * wait would leave the workers idle file after file); a larger one spreads
 * its own batches, the files in turn. */
#define ELEMENTS_FILE_TASK ((long long)1 << 20)

// Chooses between two ways to use the threads: whole files to workers, or the batches of one large
// file. A single file that does not fit turns the first way down for the entire list.
static int small_files(const struct args *a) {
    for (int i = 0; i < a->nfiles; i++) {
        struct stat st;
        // Standard input, pipes and devices have no size to go by, and a file that stat cannot
        // read is left for the ordinary path to report. The limit is 1048576 bytes, and a file of
        // exactly that size still passes.
        if (is_stdin(a->files[i]) || stat(a->files[i], &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size > ELEMENTS_FILE_TASK)
            return 0;
    }
    return 1;
}

/* Whether the inputs can be read at the same time, each on its own: not
 * slurped into one, none edited in place, each FILE once (standard input
 * twice would be read by two threads at once). */
static int spreadable(const struct args *a) {
    // Also needs two threads and two inputs to be worth it. --lines is left out because run_input
    // spreads the lines of each file itself.
    if (jobs < 2 || a->nfiles < 2 || a->lines || a->in_place || a->slurp || a->null_input)
        return 0;
    if (a->elements && !small_files(a))
        return 0; /* --elements spreads the batches of each large input itself */
    int from_stdin = 0;
    // One standard input among the files is fine, since a single worker reads it. Only the second
    // makes the list unfit.
    for (int i = 0; i < a->nfiles; i++)
        from_stdin += is_stdin(a->files[i]);
    return from_stdin < 2;
}

// Picks the way the inputs are read: in parallel, not at all (-n), joined (-s), or one after
// another. The options behind these ways were checked against each other in main, so the order of
// the tests settles no conflict.
static int run_inputs(struct args *a) {
    if (spreadable(a)) {
        // A negative answer means that nothing was spread, and the inputs are then read in turn
        // below. worse is handed over so that the results combine by the same rule either way.
        int rc = spread_files(a, run_named, worse);
        if (rc >= 0)
            return rc;
    }
    if (a->null_input) {
        // Loaded without read_flags, as the text is fixed and plain JSON.
        if (kivrane_parse(doc, "null") != 0)
            return fail_lib("cannot load null");
        return current->run(a);
    }
    if (a->slurp)
        return run_slurped(a);
    // As in run_text, -1 marks that no result has come in yet. There is at least one round, so it
    // is never returned.
    int n = a->nfiles ? a->nfiles : 1, worst = -1;
    for (int i = 0; i < n; i++) {
        a->file = a->nfiles ? a->files[i] : NULL;
        // A name is shown only when there are several inputs; output for a single one stays
        // unlabelled.
        a->shown = a->nfiles > 1 ? input_name(a->file) : NULL;
        int rc = run_named(a); /* among several inputs, a message names its own */
        worst = worst < 0 ? rc : worse(worst, rc);
    }
    return worst;
}

// Gives 1 for colour, 0 for none and -1 for a word it does not know. NULL is the case of no
// --color option and counts as auto, so -1 comes only with a real word that main can quote.
static int choose_color(const char *when) {
    if (when == NULL || !strcmp(when, "auto")) {
        const char *no = getenv("NO_COLOR"), *term = getenv("TERM");
        // An empty NO_COLOR counts as not set. A terminal that calls itself dumb gets no colour
        // either, but --color=always overrides both.
        return isatty(STDOUT_FILENO) && !(no && no[0]) && !(term && !strcmp(term, "dumb"));
    }
    return !strcmp(when, "always") ? 1 : !strcmp(when, "never") ? 0 : -1;
}

/* -j N: 1 to 256 threads; -1 for anything else. */
static int jobs_of(const char *n) {
    // Asking for 1 to 9 in front rules out the empty string, a sign, 0 and leading zeros such as
    // "08" in one test.
    if (n == NULL || n[0] < '1' || n[0] > '9')
        return -1;
    long v = 0;
    for (const char *p = n; *p; p++) {
        // The limit is tested at every digit, not at the end: v is at most 256 before a step, so
        // it cannot pass 2569 and a long row of digits never overflows. "300" goes 3, 30, 300 and
        // fails at the last; "12x" fails at the x.
        if (*p < '0' || *p > '9' || (v = v * 10 + (*p - '0')) > 256)
            return -1;
    }
    return (int)v;
}

// Registered with atexit, so the document is released on each normal exit, including the early
// returns from main. Clearing the pointer keeps it from naming freed memory.
static void free_doc(void) {
    kivrane_doc_free(doc);
    doc = NULL;
}

// Goes from the fixed requests (help, version) to finding the command, reading its options,
// sorting the operands, refusing options that clash, and then running. No document is read before
// the checks are through, so a usage error leaves files and standard input untouched.
int main(int argc, char **argv) {
    // Set before anything else, because the commands and the reporting functions write through
    // these and not through stdout and stderr by name.
    out = stdout;
    diag = stderr;
    // Comes ahead of the argument checks so that later code can count on a document being there.
    // The message is written directly and not through usage_error, for it is no mistake in usage.
    if ((doc = kivrane_doc_new()) == NULL) {
        fputs("kivrane: out of memory\n", stderr);
        return EXIT_FAILURE;
    }
    atexit(free_doc);
    if (argc < 2)
        return usage_error("%s", "missing command");
    const char *name = argv[1];
    // "kivrane help" with nothing after it is not caught here and shows the general help below.
    int help = !strcmp(name, "help") && argc > 2; /* "kivrane help COMMAND" */
    if (help)
        name = argv[2];
    else if (!strcmp(name, "--help") || !strcmp(name, "-h") || !strcmp(name, "help")) {
        show_help(print_help, NULL);
        return help_done();
    }
    if (!strcmp(name, "--version")) {
        printf("kivrane %s\n", json_version());
        return help_done();
    }
    // Comes before the lookup since query is also a command: "help query" explains the language,
    // "query --help" the command. jsonpath is handled the same way.
    if (help && !strcmp(name, "query")) {
        show_help(print_query_help, NULL);
        return help_done();
    }
    if (help && !strcmp(name, "jsonpath")) {
        fputs(jsonpath_help, stdout);
        return help_done();
    }
    // The second condition ends the loop at the first match. current stays NULL when no name fits,
    // which the next test relies on.
    for (size_t i = 0; i < NCOMMANDS && !current; i++)
        if (!strcmp(name, commands[i].name))
            current = &commands[i];
    // usage_error still sees current as NULL here, so both messages point to the general help.
    if (!current)
        return name[0] == '-' ? usage_error("unknown option '%s'", name) : usage_error("unknown command '%s'", name);
    if (help) {
        show_help(print_command_help, current);
        return help_done();
    }

    // Fields not named start as zero or NULL, which the checks below read as "not given".
    struct args a = {.search_mode = "both"};
    // The indent must be -1 from the start; see struct layout_opts.
    struct parse ps = {.a = &a, .lo = {.indent = -1}, .argv = argv, .argc = argc};
    // argc entries are enough, since at most argc - 2 arguments follow the command's name. The
    // array holds pointers into argv and owns no text. a.files points into it later, so it has to
    // live until the inputs have been run.
    const char **rest = calloc((size_t)argc, sizeof *rest);
    if (rest == NULL) {
        fail_msg("out of memory");
        return EXIT_FAILURE;
    }
    int nrest = 0, options_done = 0, json5 = 0, comments = 0, jobs_given = 0;
    // The index sits in ps because take_option may move it past an option's value.
    for (ps.i = 2; ps.i < argc; ps.i++) {
        const char *arg = argv[ps.i];
        // A lone "-" is an operand (standard input), and so is a negative number. After "--"
        // everything is an operand, which is how a search pattern with a dash in front gets
        // through.
        if (!options_done && arg[0] == '-' && arg[1] != '\0' && !looks_like_number(arg)) {
            int taken;
            if (!strcmp(arg, "--")) {
                options_done = 1;
            } else if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
                // --help works after other options and operands, but an option refused earlier on
                // the line has already ended the program.
                free(rest);
                show_help(print_command_help, current);
                return help_done();
            } else if (!strcmp(arg, "--color") || !strncmp(arg, "--color=", 8)) {
                // Character 7 is the terminator in "--color" and the equals sign in
                // "--color=never", whose word begins at 8. The word is never taken from the next
                // argument, so in "--color file.json" the file stays an operand.
                ps.color = arg[7] ? arg + 8 : "always";
            } else if (!strncmp(arg, "-j", 2) || !strcmp(arg, "--jobs") ||
                       !strncmp(arg, "--jobs=", 7)) {
                // "-j4" and "--jobs=4" carry the number within the argument, at offsets 2 and 7.
                // "-j" and "--jobs" alone give NULL, and the next argument is used instead.
                const char *n = arg[1] == 'j' ? (arg[2] ? arg + 2 : NULL) : (arg[6] ? arg + 7 : NULL);
                if (n == NULL && ps.i + 1 < argc)
                    n = argv[++ps.i];
                // On failure jobs is left at -1, but the program returns at once and nothing reads
                // it.
                if ((jobs = jobs_of(n)) < 0) {
                    free(rest);
                    return n ? usage_error("-j takes a number of threads from 1 to 256, not '%s'", n)
                             : usage_error("%s needs a number of threads", arg);
                }
                jobs_given = 1;
            } else if (!strcmp(arg, "--json5")) {
                json5 = 1;
            } else if (!strcmp(arg, "--comments")) {
                comments = 1;
            } else if ((taken = take_option(&ps, arg)) != 1) {
                free(rest);
                // For ST_USAGE the message has already been printed by take_option; only an option
                // it did not know still needs one.
                return taken == ST_USAGE ? ST_USAGE : usage_error("unknown option '%s'", arg);
            }
            continue;
        }
        rest[nrest++] = arg;
    }

    // Without -j the number of cores is used, held to the same 256 that jobs_of allows.
    if (!jobs_given)
        jobs = cores_available() > 256 ? 256 : cores_available();
    /* The reader's style for every document loaded (io.c). */
    read_flags |= (json5 ? KIVRANE_PARSE_JSON5 : 0) | (comments ? KIVRANE_PARSE_COMMENTS : 0);

    // The starting value is what a jump to done returns when resolve_layout has refused the
    // options: that path sets no rc of its own.
    int rc = ST_USAGE;
    int need = current->noperands;
    /* A FILE may begin with '/' or '.' too: such a PATH is taken only when a
     * FILE follows it. */
    if ((current->flags & CMD_OPTIONAL_PATH) && nrest > 0 &&
        (rest[0][0] == '$' || (nrest > 1 && (rest[0][0] == '/' || rest[0][0] == '.'))))
        need = 1;
    // 1 or 0, used as a number below: it shifts the operand indexes by the place that the query
    // fills.
    int by_query = a.query != NULL; /* --query QUERY stands for PATH, the first operand */
    // set needs two operands, so with --query one argument is enough.
    if (nrest < need - by_query) {
        // Names the first operand that is lacking. For "set --query Q" the index is 0 + 1, VALUE;
        // for "set '$.a'" it is 1 + 0, VALUE as well; for "set" alone it is 0, PATH.
        rc = usage_error("missing %s", current->operands[nrest + by_query]);
        goto done;
    }
    need -= by_query;
    // argc serves as "no limit", since there can never be that many operands.
    int max_files = (current->flags & CMD_MANY_FILES) ? argc : (current->flags & CMD_NO_FILE) ? 0 : 1;
    if (nrest - need > max_files) {
        // Quotes the first argument in excess: for "diff a b c" need is 2 and max_files 0, so it
        // is rest[2], "c".
        rc = usage_error("too many arguments, from '%s' on", rest[need + max_files]);
        goto done;
    }
    if (by_query)
        a.operand[0] = a.query;
    // With a query in slot 0, the arguments fill the slots from 1, so a command finds VALUE in the
    // same place either way.
    for (int i = 0; i < need; i++)
        a.operand[i + by_query] = rest[i];
    // Counts the query as an operand. For to-csv this number tells whether a PATH was given, as
    // its table entry says 0.
    a.noperands = need + by_query;
    // Not a copy but the tail of rest, which is why rest is freed only at the end.
    a.files = rest + need;
    a.nfiles = nrest - need;

    if ((color_on = choose_color(ps.color)) < 0) {
        rc = usage_error("--color takes auto, always or never, not '%s'", ps.color);
        goto done;
    }
    // No message or rc here: resolve_layout has printed the reason, and rc still holds ST_USAGE.
    if (resolve_layout(&ps.lo, &a) != 0)
        goto done;
    if (a.strings && a.loose_types) {
        rc = usage_error("%s", "--strings and --loose-types do not combine");
        goto done;
    }
    // Checked after the whole line is read, so --strict may come before --lines.
    if (a.strict && !a.lines) {
        rc = usage_error("%s", "--strict goes with --lines");
        goto done;
    }
    if (a.check && a.in_place) {
        rc = usage_error("%s", "--check and --in-place do not combine");
        goto done;
    }
    // --check judges a file as one text and --in-place replaces a file as a whole; neither has a
    // meaning for single lines.
    if ((a.check || a.in_place) && a.lines) {
        rc = usage_error("%s", a.check ? "--check and --lines do not combine" : "--in-place and --lines do not combine");
        goto done;
    }
    if (a.array && (a.paths || a.raw)) {
        rc = usage_error("%s", a.paths ? "--array and --paths do not combine" : "--array and --raw do not combine");
        goto done;
    }
    if (a.patch && (a.json || a.jsonl)) {
        rc = usage_error("%s", a.json ? "--patch and --json do not combine" : "--patch and --jsonl do not combine");
        goto done;
    }
    // The pretty test applies only to commands with OPT_VLAYOUT. For the others, such as diff or
    // search, pretty is 1 by default without the user having asked, and --jsonl would be refused
    // each time.
    if (a.jsonl && (a.json || a.paths || a.array || a.raw || (a.layout.pretty && (current->options & OPT_VLAYOUT)))) {
        rc = usage_error("%s", "--jsonl prints the rows as they are: it takes no other output option");
        goto done;
    }
    // Only JSON5 is ruled out among the reading styles; --comments passes this test and may go
    // with --elements.
    if (a.elements && (a.lines || a.in_place || a.check || a.slurp || a.null_input || a.query || json5)) {
        /* Each streams its input its own way, or (JSON5) is not yet
         * followed by the scan that finds the elements. */
        const char *other = a.lines ? "--lines" : a.in_place ? "--in-place" : a.check ? "--check" : a.slurp ? "--slurp"
                            : a.null_input ? "--null-input" : a.query ? "--query" : "--json5";
        rc = usage_error("--elements and %s do not combine", other);
        goto done;
    }
    // The flags are 0 or 1, so their sum tells whether two were given. Pairs without --slurp or
    // --null-input were settled further up, hence the second half of the test.
    if (a.slurp + a.null_input + a.lines + a.in_place + a.check > 1 && (a.slurp || a.null_input)) {
        // Finds the partner to name in the message. When -s and -n meet, the message starts with
        // --slurp, so the partner is --null-input.
        const char *other = a.slurp && a.null_input ? "--null-input" : a.lines ? "--lines" : a.in_place ? "--in-place"
                                                                                                        : "--check";
        rc = usage_error(a.slurp ? "--slurp and %s do not combine" : "--null-input and %s do not combine", other);
        goto done;
    }
    if (a.null_input && a.nfiles) {
        rc = usage_error("%s", "--null-input reads no FILE");
        goto done;
    }
    /* jq's -e reads the values printed; jsonpath's counts the nodes found. */
    int jq_exit = a.exit_status && !(current->flags & CMD_EXIT_FOUND);
    if (jq_exit && a.jsonl) {
        rc = usage_error("%s", "--exit-status and --jsonl do not combine");
        goto done;
    }
    // -1 says that no value has been printed. At the end only a value above 0 counts as success,
    // so nothing printed and a last value of false or null both lead to exit 1.
    a.last = -1;
    if (a.in_place) {
        if (a.nfiles == 0) {
            rc = usage_error("%s needs a FILE", "--in-place");
            goto done;
        }
        // Looks at the entire list before the first file is replaced, so a "-" late in the list
        // cannot leave the earlier files changed.
        for (int i = 0; i < a.nfiles; i++)
            if (is_stdin(a.files[i])) {
                rc = usage_error("%s needs a FILE", "--in-place");
                goto done;
            }
    }
    if (current->flags & CMD_OPERAND_INPUT) {
        /* Standard input can feed only one of the inputs. */
        int from_stdin = is_stdin(a.operand[0]);
        // diff names its second input as an operand, merge and patch as a FILE that may be absent;
        // the absent one is NULL and stands for standard input as well.
        const char *second = current->noperands > 1 ? a.operand[1] : a.nfiles ? a.files[0] : NULL;
        if (from_stdin && is_stdin(second)) {
            rc = usage_error("%s", "standard input can be only one of the two inputs");
            goto done;
        }
    }

    // Done once, before any file is opened, so a faulty expression is reported one time and not
    // for each FILE, and no output comes before it.
    if ((current->flags & CMD_EXPR_FIRST) && jsonpath_check(a.operand[0]) != ST_OK) {
        rc = EXIT_FAILURE;
        goto done;
    }
    if (a.in_place)
        clean_up_on_signals();
    // From here on errors are no longer matters of usage; rc holds the combined ST_ code of the
    // inputs until it is translated below.
    rc = run_inputs(&a);
    // Comes before the last flush and its checks, so the workers are finished with when the state
    // of the output is judged.
    jobs_end();
    // A write that failed overrides a good result: a script must not take a cut-off output for
    // success. Buffered text may fail only now, so the flush has to happen before the status is
    // settled.
    if (fflush(stdout) != 0 || ferror(stdout) || held_write_failed()) {
        fprintf(stderr, "kivrane: cannot write standard output: %s\n", strerror(errno));
        rc = ST_FAIL;
    }
    // The last value printed replaces the command's own OK or NO. A failure is kept, so that "the
    // value was false" and "the file could not be read" remain different exits.
    if (jq_exit && rc != ST_FAIL)
        rc = a.last > 0 ? ST_OK : ST_NO;
    // ST_FAIL is translated last, because the steps above still compare against it. Where 1
    // already means an answer (diff, search, or -e), trouble becomes 2; elsewhere it is the
    // ordinary failure status.
    if (rc == ST_FAIL)
        rc = (current->flags & CMD_GRADED) || jq_exit ? 2 : EXIT_FAILURE;
// The common way out for every path taken since the options were read in full; the returns inside
// the option loop free rest themselves.
done:
    free(rest);
    return rc;
}
