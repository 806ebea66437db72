// SPDX-License-Identifier: MIT
/* The commands of the kivrane tool (commands.c), for the table in kivrane.c. */
#ifndef KIVRANE_CLI_COMMANDS_H
#define KIVRANE_CLI_COMMANDS_H

#include "cli.h"

int print_document(const struct layout *l);

int cmd_type(struct args *a);
int cmd_jsonpath(struct args *a);
/* Reads EXPR before any input: ST_OK, or ST_FAIL after its message. */
int jsonpath_check(const char *expr);
int cmd_get(struct args *a);
int cmd_set(struct args *a);
int cmd_insert(struct args *a);
int cmd_append(struct args *a);
int cmd_delete(struct args *a);
int cmd_merge(struct args *a);
int cmd_patch(struct args *a);
int cmd_format(struct args *a);
int cmd_validate(struct args *a);
int cmd_diff(struct args *a);
int cmd_to_csv(struct args *a);
int cmd_from_csv(struct args *a);
int cmd_flatten(struct args *a);
int cmd_unflatten(struct args *a);
int cmd_search(struct args *a);
int cmd_stats(struct args *a);
int cmd_query(struct args *a);

#endif
