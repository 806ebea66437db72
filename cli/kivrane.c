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
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cli.h"
#include "commands.h"
#include "kivrane.h"

/* The options a command takes. */
enum {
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
    OPT_MERGE = 1 << 13,   /* patch --merge */
    OPT_PATCH = 1 << 14,   /* diff --patch */
};

/* What a command is. */
enum {
    CMD_OPTIONAL_PATH = 1 << 0, /* to-csv: an optional leading PATH ("$...") */
    CMD_MANY_FILES = 1 << 1,    /* takes several FILEs */
    CMD_GRADED = 1 << 2,        /* 1 means "no"; trouble exits 2 */
    CMD_ANY_OK = 1 << 3,        /* several inputs: 0 when any of them gave 0 (search) */
    CMD_OPERAND_INPUT = 1 << 4, /* the first argument names an input, maybe standard input */
    CMD_NO_FILE = 1 << 5,       /* no FILE after the arguments (diff names both inputs) */
    CMD_MANY_IF_MODE = 1 << 6,  /* several FILEs only with --check or --in-place (format) */
    CMD_TEXT_TO_CHECK = 1 << 7, /* the text only for --check, else the document (format) */
    CMD_WHOLE_BY_FD = 1 << 8,   /* a whole input read by the library from its descriptor (validate) */
};

/* How the driver hands the input over. */
enum { IN_DOC, IN_TEXT, IN_SELF };

struct command {
    const char *name;
    const char *synopsis; /* after "kivrane NAME " */
    const char *operands[2];
    int noperands; /* required arguments before FILE */
    unsigned flags;
    int input;
    unsigned options;
    int (*run)(struct args *a);
    const char *summary;
    const char *details; /* the rest of COMMAND --help */
};

static const struct command *current; /* for usage messages */

#define LAYOUT_HELP                                                                                    \
    "  --pretty          one member per line, indented (the default)\n"                              \
    "  --minify          no white space\n"                                                           \
    "  --sort-keys       the keys of every object in byte order (with --pretty or\n"                 \
    "                    --minify); equal keys keep the last value\n"                                \
    "  --sorted          the same as --minify --sort-keys\n"                                         \
    "  --indent N        N spaces per level (0 to 8; 0 prints minified), default 4\n"              \
    "  --tab             one tab per level\n"

#define VLAYOUT_HELP                                                                                   \
    "  --pretty          one member per line, indented (default: minified)\n"                        \
    "  --indent N        N spaces per level (0 to 8, implies --pretty; 0 minified)\n"               \
    "  --tab             one tab per level (implies --pretty)\n"

#define INPLACE_HELP                                                                                   \
    "  -i, --in-place    replace FILE instead of printing: the new text goes to a\n"                 \
    "                    temporary file beside it, flushed to disk, then renamed\n"                  \
    "                    over FILE (through a link, its target), keeping FILE's\n"                   \
    "                    mode; a failure or Ctrl-C leaves FILE as it was\n"

#define JSONL_HELP                                                                                     \
    "  --jsonl           the rows as JSON Lines, one JSON object a line with the\n"                  \
    "                    values as JSON and the paths quoted where a key needs it\n"

#define LINES_HELP                                                                                     \
    "  --lines           JSON Lines: each line of the input is one document; the\n"                  \
    "                    results come line by line, in order. A bad line is\n"                      \
    "                    reported as FILE:LINE: REASON and the next lines are read\n"                \
    "  --strict          with --lines: stop at the first bad line\n"

static const struct command commands[] = {
    {"type", "[--lines] [FILE...]", {0}, 0, CMD_MANY_FILES, IN_DOC, OPT_LINES, cmd_type,
     "print the root's type word",
     "Prints object, array, string, number, bool or null; with several FILEs,\n"
     "one line per file: NAME: TYPE.\n"
     "\nOptions:\n" LINES_HELP
     "\nExample: kivrane type conf/*.json\n"
     "\nExit status: 0 success, 1 when any input cannot be read, 2 usage error."},
    {"get", "[-r] [--pretty] [--lines] PATH [FILE]", {"PATH"}, 1, 0, IN_DOC,
     OPT_VLAYOUT | OPT_RAW | OPT_TEXT | OPT_LINES, cmd_get, "print the value at PATH as JSON",
     "PATH is $ followed by .key, [\"key\"] and [index] steps, e.g.\n"
     "'$.items[0].name' or '$[\"example.com\"].port' (the key as a JSON string);\n"
     "'.items[0].name' is the same, and '/items/0/name' names it as a JSON\n"
     "Pointer (~1 for / and ~0 for ~ in a key). set, delete and to-csv read\n"
     "PATH the same way.\n"
     "\nOptions:\n"
     "  -r, --raw, --text  a string as its text, unquoted and unescaped (as jq -r);\n"
     "                    any other value as JSON\n" VLAYOUT_HELP LINES_HELP
     "\nExamples:\n"
     "  kivrane get '$.store.name' store.json        \"Kestrel Outdoor Supply\"\n"
     "  kivrane get -r '$.store.name' store.json     Kestrel Outdoor Supply\n"
     "  kivrane get --pretty --indent 2 '$.store.address' store.json\n"
     "  kivrane get --lines -r '$.user' events.jsonl\n"
     "\nExit status: 0 success, 1 failure (e.g. path not found), 2 usage error."},
    {"set", "[-i] [LAYOUT] [--text] PATH VALUE [FILE]", {"PATH", "VALUE"}, 2, 0, IN_DOC,
     OPT_INPLACE | OPT_LAYOUT | OPT_TEXT, cmd_set, "write VALUE at PATH, print the document",
     "VALUE is JSON text: a string needs its quotes, e.g. '\"blue\"'. Missing\n"
     "objects on the way are created.\n"
     "\nOptions:\n"
     "  --text            VALUE is text, stored as a string whatever it holds (as\n"
     "                    jq --arg): kivrane set --text '$.owner' \"$name\"\n" INPLACE_HELP LAYOUT_HELP
     "\nExamples:\n"
     "  kivrane set '$.store.open' false store.json\n"
     "  kivrane set -i --text '$.store.owner' 'O\"Brien \\' store.json\n"
     "\nExit status: 0 success, 1 failure (FILE unchanged), 2 usage error."},
    {"delete", "[-i] [LAYOUT] PATH [FILE]", {"PATH"}, 1, 0, IN_DOC, OPT_INPLACE | OPT_LAYOUT, cmd_delete,
     "remove the member or element at PATH, print the document",
     "\nOptions:\n" INPLACE_HELP LAYOUT_HELP
     "\nExample: kivrane delete -i '$.discount' store.json\n"
     "\nExit status: 0 success, 1 failure (FILE unchanged), 2 usage error."},
    {"format", "[-i|--check] [LAYOUT] [--lines] [FILE...]", {0}, 0, CMD_MANY_FILES | CMD_MANY_IF_MODE | CMD_TEXT_TO_CHECK,
     IN_TEXT, OPT_INPLACE | OPT_LAYOUT | OPT_CHECK | OPT_LINES, cmd_format, "print the document (pretty by default)",
     "Several FILEs go with -i (each replaced) or --check.\n"
     "\nOptions:\n"
     "  --check           print whether each FILE is already formatted as asked\n"
     "                    (\"formatted\" or \"not formatted\", NAME: first when there\n"
     "                    are several) and exit 1 when any is not\n" INPLACE_HELP LAYOUT_HELP LINES_HELP
     "\nExamples:\n"
     "  kivrane format --sort-keys --indent 2 store.json\n"
     "  kivrane format --check conf/*.json\n"
     "  kivrane format -i --tab conf/*.json\n"
     "  kivrane format --lines --minify events.jsonl\n"
     "\nExit status: 0 success (with --check: every FILE formatted), 1 failure or\n"
     "a FILE not formatted, 2 usage error."},
    {"validate", "[--json] [--lines] [FILE...]", {0}, 0, CMD_MANY_FILES | CMD_WHOLE_BY_FD, IN_TEXT, OPT_JSON | OPT_LINES,
     cmd_validate, "check JSON texts against the six rules",
     "Prints one line per input: \"valid\", or \"invalid (RULE): REASON\" for the\n"
     "first rule that failed, with its line and column where it has one. With\n"
     "several FILEs (or --lines) each line starts with NAME: (or NAME:LINE:).\n"
     "\nOptions:\n"
     "  --json            the JSON report of the six rules instead; with several\n"
     "                    FILEs or --lines one JSON object a line,\n"
     "                    {\"file\":NAME,\"line\":N,\"report\":[...]}\n" LINES_HELP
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
    {"merge", "[-i] [LAYOUT] PATCH_FILE [FILE]", {"PATCH_FILE"}, 1, CMD_OPERAND_INPUT, IN_DOC,
     OPT_INPLACE | OPT_LAYOUT, cmd_merge, "deep-merge the JSON in PATCH_FILE into the document, print it",
     "Objects merge member by member; anything else in the patch replaces.\n"
     "\nOptions:\n" INPLACE_HELP LAYOUT_HELP
     "\nExample: kivrane merge -i overrides.json conf.json\n"
     "\nExit status: 0 success, 1 failure (FILE unchanged), 2 usage error."},
    {"patch", "[-i] [LAYOUT] [--merge] PATCH_FILE [FILE]", {"PATCH_FILE"}, 1, CMD_OPERAND_INPUT, IN_DOC,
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
    {"to-csv", "[--lines [--strict]] [PATH] [FILE]", {"PATH"}, 0, CMD_OPTIONAL_PATH, IN_SELF, OPT_LINES,
     cmd_to_csv, "print the array at PATH (default $) as CSV",
     "A first argument starting with $ is the PATH, anything else the FILE; one\n"
     "starting with . or / (a path as get reads it) is the PATH when a FILE\n"
     "follows.\n"
     "\nOptions:\n"
     "  --lines           each input line is one record (an object): one CSV of\n"
     "                    them all, the columns the union of their keys in\n"
     "                    first-seen order; a bad line is reported and left out\n"
     "  --strict          with --lines: stop at the first bad line, print nothing\n"
     "\nExamples:\n"
     "  kivrane to-csv '$.items' store.json\n"
     "  kivrane to-csv --lines events.jsonl\n"
     "\nExit status: 0 success, 1 failure (also when any line was bad), 2 usage\n"
     "error."},
    {"from-csv", "[--strings|--loose-types] [--rename-duplicates] [LAYOUT] [--lines] [FILE]", {0}, 0, 0, IN_SELF,
     OPT_LAYOUT | OPT_LINES_OUT | OPT_CSV_IN, cmd_from_csv,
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
     "  --lines           one record per line (JSON Lines) instead of one array\n" LAYOUT_HELP
     "\nExamples:\n"
     "  printf 'name,qty\\nrope,3\\n' | kivrane from-csv --lines\n"
     "  kivrane from-csv --strings --rename-duplicates export.csv\n"
     "\nExit status: 0 success, 1 failure, 2 usage error."},
    {"flatten", "[--jsonl] [FILE]", {0}, 0, 0, IN_DOC, OPT_JSONL, cmd_flatten,
     "print an object mapping every leaf's dotted path to its value",
     "Every scalar of the document, and every empty array or object, in document\n"
     "order, as \"a.b[0]\":VALUE; a key a plain step cannot name is quoted\n"
     "(\"[\\\"a.b\\\"].c\"). kivrane unflatten builds the document back.\n"
     "\nOptions:\n" JSONL_HELP
     "                    ({\"path\":\"$.a.b[0]\",\"value\":VALUE} a leaf)\n"
     "\nExamples:\n"
     "  kivrane flatten store.json\n"
     "  kivrane flatten --jsonl store.json\n"
     "\nExit status: 0 success, 1 failure, 2 usage error."},
    {"unflatten", "[-i] [LAYOUT] [FILE]", {0}, 0, 0, IN_TEXT, OPT_INPLACE | OPT_LAYOUT, cmd_unflatten,
     "build the document a flattened object stands for, print it",
     "FILE holds what kivrane flatten prints: an object of paths (\"a.b[0]\", \"$\"\n"
     "for the whole document) and their values. Indexes must ascend from 0.\n"
     "\nOptions:\n" INPLACE_HELP LAYOUT_HELP
     "\nExample: kivrane flatten store.json | kivrane unflatten\n"
     "\nExit status: 0 success, 1 failure (FILE unchanged), 2 usage error."},
    {"search", "[--key|--value|--both] [-y] [--jsonl] [--lines] PATTERN [FILE]", {"PATTERN"}, 1,
     CMD_GRADED | CMD_ANY_OK, IN_DOC, OPT_SEARCH | OPT_LINES | OPT_JSONL, cmd_search, "find keys and string values containing PATTERN",
     "One line per hit: PATH<TAB>KEY<TAB>VALUE. A key hit shows the key and the\n"
     "member's value as JSON; a value hit an empty KEY and the string, quoted.\n"
     "The match is case-sensitive unless -y is given. A PATTERN starting with\n"
     "- follows --.\n"
     "\nOptions:\n"
     "  --key             keys only\n"
     "  --value           string values only\n"
     "  --both            keys and string values (the default)\n"
     "  -y, --ignore-case  match whatever the case, as grep -i does (Unicode's\n"
     "                    simple case folding: \"É\" finds \"é\", \"ß\" does not find\n"
     "                    \"SS\"); hits show the text as it is\n" JSONL_HELP
     "                    ({\"path\":...,\"key\":KEY,\"value\":VALUE} a hit)\n" LINES_HELP
     "\nExamples:\n"
     "  kivrane search --value Harbour store.json\n"
     "  kivrane search --lines -- -timeout events.jsonl\n"
     "  kivrane search --jsonl --key zip store.json\n"
     "  kivrane search -y --value harbour store.json\n"
     "\nExit status (as grep(1)): 0 something was found, 1 nothing was found,\n"
     "2 trouble or usage error."},
    {"stats", "[--lines] [FILE...]", {0}, 0, CMD_MANY_FILES, IN_DOC, OPT_LINES, cmd_stats,
     "print size and shape figures as JSON",
     "With several FILEs, one JSON object a line with the name first:\n"
     "{\"file\":NAME,\"bytes\":...}.\n"
     "\nOptions:\n" LINES_HELP
     "\nExample: kivrane stats conf/*.json\n"
     "\nExit status: 0 success, 1 when any input cannot be read, 2 usage error."},
    {"query", "[-r] [--paths|--array|--jsonl] [--pretty] [--lines] QUERY [FILE]", {"QUERY"}, 1, 0, IN_DOC,
     OPT_QUERY | OPT_RAW | OPT_VLAYOUT | OPT_LINES | OPT_JSONL, cmd_query, "run a query, print one result value per line",
     "The language: kivrane help query.\n"
     "\nOptions:\n"
     "  -r, --raw         a string result as its text, unquoted and unescaped (as\n"
     "                    jq -r); any other result as JSON\n"
     "  --paths           PATH<TAB>VALUE lines\n"
     "  --array           the results as one JSON array (what --raw printed before\n"
     "                    it took jq's meaning)\n" JSONL_HELP
     "                    ({\"path\":...,\"value\":VALUE} a result)\n" VLAYOUT_HELP LINES_HELP
     "\nExamples:\n"
     "  kivrane query '$.items[?.stock > 0].name' store.json\n"
     "  kivrane query -r '$.staff[].name' store.json\n"
     "  kivrane query --lines -r '.user.name' events.jsonl\n"
     "\nExit status: 0 success (also with no result), 1 failure, 2 usage error."},
};

#define NCOMMANDS (sizeof commands / sizeof commands[0])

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
    "  [?OPERAND]             the elements (or the       .items[?.tags].name  \"rope\"\n"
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
    "Operands are paths relative to the value tested (.price, .tags.length) or\n"
    "literals: numbers (10, -2.5, 1e3), \"strings\" with JSON escapes, true, false,\n"
    "null. Numbers compare as numbers, strings byte by byte; values of different\n"
    "kinds by kind: null < false < true and numbers < strings < arrays < objects.\n"
    "There are no boolean connectives or arithmetic; a filter holds one comparison.\n"
    "\n"
    "Examples:\n"
    "  kivrane query '$.items[?.price >= 10].name' store.json\n"
    "  kivrane query -r '.items[] | .name' store.json\n"
    "  kivrane query --paths '.items[].price' store.json\n"
    "  kivrane query '.items | map(.name) | .length' store.json\n";

/* ---- help ---------------------------------------------------------------- */

static void print_help(void) {
    puts("Usage: kivrane COMMAND [OPTIONS] [ARGUMENTS] [FILE...]\n"
         "\n"
         "Works on JSON documents read from FILE, or from standard input when FILE\n"
         "is - or absent.\n"
         "\n"
         "Commands:");
    for (size_t i = 0; i < NCOMMANDS; i++)
        printf("  %-9s %s\n", commands[i].name, commands[i].summary);
    puts("\n"
         "Options of every command:\n"
         "  -h, --help          describe the command\n"
         "  --color=WHEN        colour JSON output: auto (the default: when standard\n"
         "                      output is a terminal and NO_COLOR is unset), always,\n"
         "                      never; --color alone is always\n"
         "  --comments          the documents may hold comments and trailing commas\n"
         "  --json5             the documents are JSON5 (comments, single quotes,\n"
         "                      unquoted keys, hexadecimal numbers, ...)\n"
         "  --                  ends the options\n"
         "A byte-order mark before a document is skipped. --comments and --json5 apply\n"
         "to the documents the commands read (FILE, and diff's A and B); a patch\n"
         "file is strict JSON, a byte-order mark skipped; validate and format --check\n"
         "judge the text as it is.\n"
         "LAYOUT is --pretty, --minify, --sorted, --sort-keys, --indent N or --tab.\n"
         "\n"
         "Exit status: 0 success, 1 failure (the reason on standard error), 2 usage\n"
         "error. validate and format --check exit 1 for a text not valid or not\n"
         "formatted; diff and search exit 0 or 1 for their answer (equal or not,\n"
         "found or not) and 2 for trouble.\n"
         "\n"
         "kivrane COMMAND --help (or kivrane help COMMAND) describes one command;\n"
         "kivrane help query the query language; kivrane --version the version.");
}

static void print_command_help(const struct command *c) {
    printf("Usage: kivrane %s %s\n\n%c%s.\n", c->name, c->synopsis, c->summary[0] - 'a' + 'A', c->summary + 1);
    if (c->details[0])
        printf("%s\n", c->details);
}

/* Help goes to standard output; one that cannot be written is a failure. */
static int help_done(void) {
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "kivrane: cannot write standard output: %s\n", strerror(errno));
        return EXIT_FAILURE;
    }
    return 0;
}

/* ---- argument parsing ----------------------------------------------------- */

static int usage_error(const char *fmt, const char *arg) {
    fputs("kivrane: ", stderr);
    fprintf(stderr, fmt, arg);
    if (current)
        fprintf(stderr, " (try 'kivrane %s --help')\n", current->name);
    else
        fputs(" (try 'kivrane --help')\n", stderr);
    return ST_USAGE;
}

static int looks_like_number(const char *arg) { return arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9'; }

/* Layout options as given; checked against each other once all are read. */
struct layout_opts {
    int pretty, minify, sorted, sort_keys, tab;
    int indent; /* -1: not given */
};

struct parse {
    struct args *a;
    struct layout_opts lo;
    const char *color;
    char *const *argv;
    int argc, i;
};

/* Takes one option: 1 taken, 0 not one of the command's, ST_USAGE after a
 * usage message. */
static int take_option(struct parse *ps, const char *opt) {
    struct args *a = ps->a;
    unsigned allowed = current->options;
    if ((allowed & OPT_INPLACE) && (!strcmp(opt, "-i") || !strcmp(opt, "--in-place")))
        return a->in_place = 1;
    if (allowed & (OPT_LAYOUT | OPT_VLAYOUT)) {
        if (!strcmp(opt, "--pretty"))
            return ps->lo.pretty = 1;
        if (!strcmp(opt, "--tab"))
            return ps->lo.tab = 1;
        if (!strncmp(opt, "--indent", 8) && (opt[8] == '\0' || opt[8] == '=')) {
            const char *n = opt[8] == '=' ? opt + 9 : ps->i + 1 < ps->argc ? ps->argv[++ps->i] : NULL;
            if (n == NULL)
                return usage_error("%s needs a number", "--indent");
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
    if ((allowed & OPT_RAW) && (!strcmp(opt, "-r") || !strcmp(opt, "--raw")))
        return a->raw = 1;
    if ((allowed & OPT_TEXT) && !strcmp(opt, "--text")) {
        if (allowed & OPT_RAW) /* get --text: the text of the value, as -r */
            return a->raw = 1;
        return a->text_value = 1;
    }
    if ((allowed & (OPT_LINES | OPT_LINES_OUT)) && !strcmp(opt, "--lines"))
        return a->lines = 1;
    if ((allowed & OPT_LINES) && !strcmp(opt, "--strict"))
        return a->strict = 1;
    if ((allowed & OPT_CHECK) && !strcmp(opt, "--check"))
        return a->check = 1;
    if ((allowed & OPT_PATCH) && !strcmp(opt, "--patch"))
        return a->patch = 1;
    if ((allowed & OPT_MERGE) && !strcmp(opt, "--merge"))
        return a->merge_patch = 1;
    if ((allowed & OPT_CSV_IN) && !strcmp(opt, "--loose-types"))
        return a->loose_types = 1;
    if ((allowed & OPT_CSV_IN) && !strcmp(opt, "--strings"))
        return a->strings = 1;
    if ((allowed & OPT_CSV_IN) && !strcmp(opt, "--rename-duplicates"))
        return a->rename_duplicates = 1;
    return 0;
}

/* The layout the options ask for. Choices that cannot hold together are a
 * usage error, never the last one silently winning. */
static int resolve_layout(const struct layout_opts *lo, struct args *a) {
    int value_only = (current->options & OPT_VLAYOUT) != 0;
    struct layout *l = &a->layout;
    l->indent = 4;
    l->pretty = !value_only && !(a->lines && (current->options & OPT_LINES_OUT));
    if (lo->pretty && (lo->minify || lo->sorted))
        return usage_error("%s", lo->sorted ? "--sorted is minified; for sorted keys in the pretty layout use "
                                              "--sort-keys --pretty"
                                            : "--pretty and --minify do not combine");
    if ((lo->minify || lo->sorted) && (lo->tab || lo->indent >= 0))
        return usage_error("%s do not combine", lo->tab ? "--tab and --minify" : "--indent and --minify");
    if (lo->tab && lo->indent >= 0)
        return usage_error("%s", "--tab and --indent do not combine");
    if (lo->pretty || lo->tab || lo->indent > 0)
        l->pretty = 1;
    if (lo->minify || lo->sorted || lo->indent == 0)
        l->pretty = 0;
    if (lo->indent > 0)
        l->indent = lo->indent;
    l->tab = lo->tab;
    l->sort_keys = lo->sort_keys || lo->sorted;
    if (a->lines && (current->options & OPT_LINES_OUT) &&
        (lo->pretty || lo->minify || lo->sorted || lo->sort_keys || lo->tab || lo->indent >= 0))
        return usage_error("%s", "--lines prints one record per line, minified, in the header's order");
    return 0;
}

/* ---- the driver ----------------------------------------------------------- */

static int worse(int so_far, int rc) {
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
    if ((current->flags & CMD_TEXT_TO_CHECK) && !a->check)
        return IN_DOC;
    if ((current->flags & CMD_WHOLE_BY_FD) && !a->lines)
        return IN_SELF;
    return current->input;
}

static int run_line(void *ctx, char *line, size_t len, long lineno) {
    struct args *a = ctx;
    (void)len;
    a->lineno = lineno;
    if (input_of(a) == IN_DOC && json_parse_opts(line, read_style) != 0)
        return fail_lib("cannot load");
    a->text = line;
    return current->run(a);
}

/* One input: the file a->file, whole or line by line. */
static int run_input(struct args *a) {
    if (a->lines && current->input != IN_SELF) {
        int rc = each_line(a->file, run_line, a, a->strict, (current->flags & CMD_ANY_OK) != 0);
        a->lineno = 0;
        return rc;
    }
    if (input_of(a) == IN_DOC)
        return load_document(a->file) == ST_OK ? current->run(a) : ST_FAIL;
    if (input_of(a) == IN_TEXT) {
        a->text = read_input(a->file);
        if (a->text == NULL)
            return ST_FAIL;
        int rc = current->run(a);
        free_input(a->text);
        a->text = NULL;
        return rc;
    }
    return current->run(a);
}

static int run_inputs(struct args *a) {
    int n = a->nfiles ? a->nfiles : 1, worst = -1;
    for (int i = 0; i < n; i++) {
        a->file = a->nfiles ? a->files[i] : NULL;
        a->shown = a->nfiles > 1 ? input_name(a->file) : NULL;
        int rc = run_input(a);
        worst = worst < 0 ? rc : worse(worst, rc);
    }
    return worst;
}

static int choose_color(const char *when) {
    if (when == NULL || !strcmp(when, "auto")) {
        const char *no = getenv("NO_COLOR"), *term = getenv("TERM");
        return isatty(STDOUT_FILENO) && !(no && no[0]) && !(term && !strcmp(term, "dumb"));
    }
    return !strcmp(when, "always") ? 1 : !strcmp(when, "never") ? 0 : -1;
}

int main(int argc, char **argv) {
    out = stdout;
    if (argc < 2)
        return usage_error("%s", "missing command");
    const char *name = argv[1];
    int help = !strcmp(name, "help") && argc > 2; /* "kivrane help COMMAND" */
    if (help)
        name = argv[2];
    else if (!strcmp(name, "--help") || !strcmp(name, "-h") || !strcmp(name, "help")) {
        print_help();
        return help_done();
    }
    if (!strcmp(name, "--version")) {
        printf("kivrane %s\n", json_version());
        return help_done();
    }
    if (help && !strcmp(name, "query")) {
        fputs(query_help, stdout);
        return help_done();
    }
    for (size_t i = 0; i < NCOMMANDS && !current; i++)
        if (!strcmp(name, commands[i].name))
            current = &commands[i];
    if (!current)
        return name[0] == '-' ? usage_error("unknown option '%s'", name) : usage_error("unknown command '%s'", name);
    if (help) {
        print_command_help(current);
        return help_done();
    }

    struct args a = {.search_mode = "both"};
    struct parse ps = {.a = &a, .lo = {.indent = -1}, .argv = argv, .argc = argc};
    const char **rest = calloc((size_t)argc, sizeof *rest);
    if (rest == NULL) {
        fail_msg("out of memory");
        return EXIT_FAILURE;
    }
    int nrest = 0, options_done = 0, json5 = 0, comments = 0;
    for (ps.i = 2; ps.i < argc; ps.i++) {
        const char *arg = argv[ps.i];
        if (!options_done && arg[0] == '-' && arg[1] != '\0' && !looks_like_number(arg)) {
            int taken;
            if (!strcmp(arg, "--")) {
                options_done = 1;
            } else if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
                free(rest);
                print_command_help(current);
                return help_done();
            } else if (!strcmp(arg, "--color") || !strncmp(arg, "--color=", 8)) {
                ps.color = arg[7] ? arg + 8 : "always";
            } else if (!strcmp(arg, "--json5")) {
                json5 = 1;
            } else if (!strcmp(arg, "--comments")) {
                comments = 1;
            } else if ((taken = take_option(&ps, arg)) != 1) {
                free(rest);
                return taken == ST_USAGE ? ST_USAGE : usage_error("unknown option '%s'", arg);
            }
            continue;
        }
        rest[nrest++] = arg;
    }

    /* The reader's style for every document loaded (io.c). */
    read_style = json5 ? (comments ? "bom,json5,comments" : "bom,json5") : comments ? "bom,comments" : "bom";

    int rc = ST_USAGE;
    int need = current->noperands;
    /* A FILE may begin with '/' or '.' too: such a PATH is taken only when a
     * FILE follows it. */
    if ((current->flags & CMD_OPTIONAL_PATH) && nrest > 0 &&
        (rest[0][0] == '$' || (nrest > 1 && (rest[0][0] == '/' || rest[0][0] == '.'))))
        need = 1;
    if (nrest < need) {
        rc = usage_error("missing %s", current->operands[nrest]);
        goto done;
    }
    int max_files = (current->flags & CMD_MANY_FILES) ? argc : (current->flags & CMD_NO_FILE) ? 0 : 1;
    if (nrest - need > max_files) {
        rc = usage_error("too many arguments, from '%s' on", rest[need + max_files]);
        goto done;
    }
    for (int i = 0; i < need; i++)
        a.operand[i] = rest[i];
    a.noperands = need;
    a.files = rest + need;
    a.nfiles = nrest - need;

    if ((color_on = choose_color(ps.color)) < 0) {
        rc = usage_error("--color takes auto, always or never, not '%s'", ps.color);
        goto done;
    }
    if (resolve_layout(&ps.lo, &a) != 0)
        goto done;
    if (a.strings && a.loose_types) {
        rc = usage_error("%s", "--strings and --loose-types do not combine");
        goto done;
    }
    if (a.strict && !a.lines) {
        rc = usage_error("%s", "--strict goes with --lines");
        goto done;
    }
    if (a.check && a.in_place) {
        rc = usage_error("%s", "--check and --in-place do not combine");
        goto done;
    }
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
    if (a.jsonl && (a.json || a.paths || a.array || a.raw || (a.layout.pretty && (current->options & OPT_VLAYOUT)))) {
        rc = usage_error("%s", "--jsonl prints the rows as they are: it takes no other output option");
        goto done;
    }
    if (a.nfiles > 1 && (current->flags & CMD_MANY_IF_MODE) && !a.check && !a.in_place) {
        rc = usage_error("%s", "several FILEs go with --check or --in-place");
        goto done;
    }
    if (a.in_place) {
        if (a.nfiles == 0) {
            rc = usage_error("%s needs a FILE", "--in-place");
            goto done;
        }
        for (int i = 0; i < a.nfiles; i++)
            if (is_stdin(a.files[i])) {
                rc = usage_error("%s needs a FILE", "--in-place");
                goto done;
            }
    }
    if (current->flags & CMD_OPERAND_INPUT) {
        /* Standard input can feed only one of the inputs. */
        int from_stdin = is_stdin(a.operand[0]);
        const char *second = current->noperands > 1 ? a.operand[1] : a.nfiles ? a.files[0] : NULL;
        if (from_stdin && is_stdin(second)) {
            rc = usage_error("%s", "standard input can be only one of the two inputs");
            goto done;
        }
    }

    if (a.in_place)
        clean_up_on_signals();
    rc = run_inputs(&a);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "kivrane: cannot write standard output: %s\n", strerror(errno));
        rc = ST_FAIL;
    }
    if (rc == ST_FAIL)
        rc = (current->flags & CMD_GRADED) ? 2 : EXIT_FAILURE;
done:
    free(rest);
    return rc;
}
