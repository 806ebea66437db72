// SPDX-License-Identifier: MIT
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

    /* The three forms, on a small piece of the store. */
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

/* The store of examples/store.json with its rating raised, a discount set,
 * the last item gone and a third member of staff. */
static const char *tour_store_changed =
    "{\"store\":{\"name\":\"Kestrel Outdoor Supply\",\"open\":true,"
    "\"address\":{\"street\":\"14 Harbour Road\",\"city\":\"Portwell\",\"zip\":\"PW3 9LK\"},\"rating\":4.8},"
    "\"items\":["
    "{\"id\":101,\"name\":\"Trail tent\",\"price\":249.0,\"stock\":12,\"tags\":[\"camping\",\"shelter\"],"
    "\"dimensions\":{\"weight_kg\":2.4,\"packed_cm\":[48,18,18]}},"
    "{\"id\":102,\"name\":\"Down sleeping bag\",\"price\":189.5,\"stock\":0,\"tags\":[\"camping\",\"sleep\"],"
    "\"dimensions\":{\"weight_kg\":1.1,\"packed_cm\":[35,20,20]}},"
    "{\"id\":103,\"name\":\"Headlamp\",\"price\":34.99,\"stock\":58,\"tags\":[\"light\"],"
    "\"dimensions\":{\"weight_kg\":0.09,\"packed_cm\":[8,5,4]}}],"
    "\"staff\":[{\"name\":\"Ada Moreno\",\"role\":\"manager\"},{\"name\":\"Tom\\u00e1s Berg\",\"role\":\"sales\"},"
    "{\"name\":\"Ines Varga\",\"role\":\"sales\"}],"
    "\"discount\":0.1}";

static void show_diff_rows(void) {
    int n = json_diff_count();
    for (int i = 0; i < n; i++)
        printf("    %-8s %-22s a=%-12s b=%s\n", json_diff_field(i, "type"), json_diff_field(i, "path"),
               json_diff_field(i, "a"), json_diff_field(i, "b"));
}

/* Validation, diff and merge. */
static void tour_compare(void) {
    printf("\n== validation\n");
    show_rc("json_validate(\"{\\\"id\\\":1,\\\"id\\\":2}\")", json_validate("{\"id\":1,\"id\":2}"));
    printf("  report: %s\n", json_validate_report_json());
    show_rc("json_validate(\"[1,2,]\")", json_validate("[1,2,]"));

    printf("\n== diff of the document against a changed store\n");
    show_rc("json_diff(changed store)", json_diff(tour_store_changed));
    printf("  %d rows:\n", json_diff_count());
    show_diff_rows();

    printf("\n== merge\n");
    /* Objects merge member by member; arrays are replaced whole, so the
     * item and staff rows remain. */
    show_rc("json_merge({store:{rating:4.8},discount:0.1})",
            json_merge("{\"store\":{\"rating\":4.8},\"discount\":0.1}"));
    json_diff(tour_store_changed);
    printf("  rows left against the changed store: %d\n", json_diff_count());
    show_diff_rows();
    show_rc("json_merge(\"{\") (document kept)", json_merge("{"));
    /* Back to the values as loaded: a merge keeps the document's key order. */
    show_rc("json_merge({store:{rating:4.6},discount:null})",
            json_merge("{\"store\":{\"rating\":4.6},\"discount\":null}"));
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
