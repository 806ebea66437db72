/* A short tour of kivrane from a C host: only kivrane.h is used.
 * Usage: tour [FILE]   (default: examples/store.json) */
#include <stdio.h>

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

/* CSV, flatten, search and statistics. */
static void tour_views(void) {
}

/* Prints every result of one query: its count, then path = value. */
static void show_query(const char *query) {
    int rc = json_query(query);
    printf("  json_query(\"%s\")\n", query);
    if (rc != 0) {
        printf("    -> %d  (error: %s)\n", rc, json_last_error());
        return;
    }
    int n = json_query_count();
    printf("    -> %d result%s\n", n, n == 1 ? "" : "s");
    for (int i = 0; i < n; i++)
        printf("       %-24s = %s\n", json_query_field(i, "path"), json_query_field(i, "value"));
}

/* Queries. */
static void tour_query(void) {
    printf("\n== queries\n");
    show_query("$.items[?.price > 30].name");
    show_query(".items | map(.stock)");
    show_query("$.items | length");
    show_query("$.staff[?.role == \"sales\"].name");
    show("json_query_raw() (all values at once)", json_query_raw());
    show_query("$.items[?.price = 30]");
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
