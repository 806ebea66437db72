/* A short tour of kivrane from a C host: only kivrane.h is used.
 * Usage: tour [FILE]   (default: examples/store.json) */
#include <stdio.h>

#include "kivrane.h"

static void show(const char *label, const char *text) {
    if (text[0] == '\0')
        printf("%-28s -> \"\" (error: %s)\n", label, json_last_error());
    else
        printf("%-28s -> %s\n", label, text);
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
    printf("%-28s -> %d (error: %s)\n", "json_parse(\"{\\\"a\\\":}\")", json_parse("{\"a\":}"),
           json_last_error());
    printf("%-28s -> %d (error: %s)\n", "json_parse_file(\"nope.json\")", json_parse_file("nope.json"),
           json_last_error());
    show("json_root_type() still", json_root_type());
    return 0;
}
