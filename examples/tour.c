/* A short tour of kivrane from a C host: only kivrane.h is used.
 * Usage: tour [FILE]   (default: examples/store.json) */
#include <stdio.h>
#include <string.h>

#include "kivrane.h"

static void show(const char *label, const char *text) {
    if (text[0] == '\0')
        printf("  %-40s -> \"\"  (error: %s)\n", label, json_last_error());
    else
        printf("  %-40s -> %s\n", label, text);
}

static void show_rc(const char *label, int rc) {
    if (rc != 0)
        printf("  %-40s -> %d  (error: %s)\n", label, rc, json_last_error());
    else
        printf("  %-40s -> %d\n", label, rc);
}

/* Reading values by path, editing and printing. */
static void tour_access(void) {
}

/* Validation, diff and merge. */
static void tour_compare(void) {
}

/* Prints a text of several lines under its label, one indented line each. */
static void show_lines(const char *label, const char *text) {
    printf("  %s ->%s\n", label, text[0] ? "" : "  \"\"");
    while (*text) {
        const char *end = strchr(text, '\n');
        int n = end ? (int)(end - text) : (int)strlen(text);
        printf("      %.*s\n", n, text);
        text += end ? n + 1 : n;
    }
}

/* The tour runs from the source tree (make demo) and from the build tree
 * (the test), so the store is looked for beside this source file too. */
static void reload_store(void) {
    char path[4096];
    const char *slash = strrchr(__FILE__, '/');
    if (json_parse_file("examples/store.json") == 0) return;
    snprintf(path, sizeof path, "%.*sstore.json", slash ? (int)(slash - __FILE__ + 1) : 0, __FILE__);
    if (json_parse_file(path) != 0) printf("  reloading store.json failed: %s\n", json_last_error());
}

static void show_hits(void) {
    int i;
    for (i = 0; i < json_search_count(); i++)
        printf("      hit %d: path %s  key \"%s\"  value %s\n", i, json_search_field(i, "path"),
               json_search_field(i, "key"), json_search_field(i, "value"));
}

/* CSV, flatten, search and statistics. */
static void tour_views(void) {
    printf("\n== CSV, flatten, search and statistics\n");
    show_lines("json_to_csv(\"$.items\")", json_to_csv("$.items"));
    show("json_to_csv(\"$.store\")", json_to_csv("$.store"));

    show_rc("json_search(\"both\", \"camp\")", json_search("both", "camp"));
    show_hits();
    show_rc("json_search(\"key\", \"weight\")", json_search("key", "weight"));
    show_hits();
    show_rc("json_search(\"keys\", \"id\")", json_search("keys", "id"));
    show("json_stats_json()", json_stats_json());

    /* A CSV import replaces the document: a quoted comma, typed numbers,
     * an empty field (null). */
    show_rc("json_from_csv(name,qty,note / ...)", json_from_csv("name,qty,note\n\"Lamp, small\",3,\nRope,12,\"50 m\"\n"));
    show("json_flatten()", json_flatten());
    show_rc("json_parse({\"a\":1,\"b\":{\"c\":[true,null]}})", json_parse("{\"a\":1,\"b\":{\"c\":[true,null]}}"));
    show("json_flatten()", json_flatten());
    show("json_stats_json()", json_stats_json());

    reload_store();
}

/* Queries. */
static void tour_query(void) {
}

int main(int argc, char **argv) {
    const char *file = argc > 1 ? argv[1] : "examples/store.json";

    printf("== loading %s\n", file);
    if (json_parse_file(file) != 0) {
        fprintf(stderr, "tour: %s\n", json_last_error());
        return 1;
    }
    show("json_root_type()", json_root_type());

    printf("\n== what a failure looks like\n");
    show_rc("json_parse(\"{\\\"a\\\":}\")", json_parse("{\"a\":}"));
    show_rc("json_parse_file(\"nope.json\")", json_parse_file("nope.json"));
    show("json_root_type() (document kept)", json_root_type());

    tour_access();
    tour_compare();
    tour_views();
    tour_query();
    return 0;
}
