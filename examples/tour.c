/* A short tour of kivrane from a C host: only kivrane.h is used.
 * Usage: tour [FILE]   (default: examples/store.json) */
#include <stdio.h>
#include <stdlib.h>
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
    /* Later parts of the tour expect the store as loaded: keep a copy. */
    char *store = strdup(json_format("minify"));
    if (!store) return;

    printf("\n== reading by path\n");
    show("json_get(\"$.store.name\")", json_get("$.store.name"));
    show("json_get(\"$.items[0].price\")", json_get("$.items[0].price"));
    show("json_get(\"$.items[1].tags\")", json_get("$.items[1].tags"));
    show("json_get(\"$.items[9].price\")", json_get("$.items[9].price"));

    printf("\n== editing in place\n");
    show_rc("json_set(\"$.store.rating\", \"4.8\")", json_set("$.store.rating", "4.8"));
    show_rc("json_set(\"$.items[1].tags[0]\", \"\\\"new\\\"\")",
            json_set("$.items[1].tags[0]", "\"new\""));
    show("json_get(\"$.items[1].tags\")", json_get("$.items[1].tags"));
    show_rc("json_set(\"$.store\", \"oops\")", json_set("$.store", "oops"));
    show_rc("json_delete(\"$.discount\")", json_delete("$.discount"));
    show_rc("json_delete(\"$.discount\")", json_delete("$.discount"));

    /* The three forms, on a small part of the store. */
    printf("\n== printing $.store.address\n");
    char *address = strdup(json_get("$.store.address"));
    if (address && json_parse(address) == 0) {
        show("json_format(\"minify\")", json_format("minify"));
        show("json_format(\"sorted\")", json_format("sorted"));
        printf("  json_format(\"pretty\"):\n%s\n", json_format("pretty"));
        show("json_format(\"PRETTY\")", json_format("PRETTY"));
    }
    free(address);

    json_parse(store);
    free(store);
}

/* Validation, diff and merge. */
static void tour_compare(void) {
}

/* CSV, flatten, search and statistics. */
static void tour_views(void) {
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
