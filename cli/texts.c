// SPDX-License-Identifier: MIT
/* The JSON texts of one input, one after another: {"a":1} {"a":2}, or texts
 * that span lines, as stream readers take them. Where an input is one text,
 * as most are, the library loads it from the descriptor as before; only an
 * input the library finds more (or less) than one text in is read again as a
 * text and cut here at the ends of its texts, each then parsed on its own. */
#define _XOPEN_SOURCE 700

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "kivrane.h"
#include "kivrane_stream.h"

static int is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/* Past the string whose opening quote is at s[i]: the byte after its
 * closing quote, or len. */
static size_t past_string(const char *s, size_t len, size_t i) {
    for (i++; i < len; i++) {
        if (s[i] == '\\')
            i++;
        else if (s[i] == '"')
            return i + 1;
    }
    return len;
}

/* The next text from *pos: its bounds, *pos moved past it; 0 when only white
 * space is left. Only the bounds are found here (brackets counted, strings
 * skipped): the parser judges each text, so a broken one fails there with
 * its reason. */
static int next_text(const char *s, size_t len, size_t *pos, size_t *start, size_t *end) {
    size_t i = *pos;
    while (i < len && is_space(s[i]))
        i++;
    if (i >= len)
        return 0;
    *start = i;
    if (s[i] == '{' || s[i] == '[') {
        size_t depth = 0;
        while (i < len) {
            char c = s[i];
            if (c == '"') {
                i = past_string(s, len, i);
                continue;
            }
            i++;
            if (c == '{' || c == '[')
                depth++;
            else if ((c == '}' || c == ']') && --depth == 0)
                break;
        }
    } else if (s[i] == '"') {
        i = past_string(s, len, i);
    } else {
        for (i++; i < len && !is_space(s[i]) && !strchr("{}[]\",", s[i]); i++)
            ;
    }
    *end = i;
    *pos = i;
    return 1;
}

/* The messages of json_parse_fd for an input that is not exactly one text. */
static int not_one_text(const char *msg) {
    static const char *const starts[] = {"parse error: unexpected content after document",
                                         "parse error: input length is 0", "parse error: input data is empty"};
    for (size_t i = 0; i < sizeof starts / sizeof starts[0]; i++)
        if (!strncmp(msg, starts[i], strlen(starts[i])))
            return 1;
    return 0;
}

/* A parse failure of the text at start, its "(line L col C)" counted from
 * the start of the whole input, as an editor shows it. */
static int text_failed(const char *file, const char *s, size_t start) {
    const char *msg = kivrane_error(doc);
    long line = 0, col = 0;
    const char *at = strstr(msg, " (line ");
    while (at && strstr(at + 1, " (line "))
        at = strstr(at + 1, " (line ");
    if (at == NULL || sscanf(at, " (line %ld col %ld)", &line, &col) != 2) {
        const char *saved = where;
        where = where ? where : input_name(file);
        fail_lib("cannot load");
        where = saved;
        return ST_FAIL;
    }
    long lines_before = 0, start_col = 1;
    for (size_t i = 0; i < start; i++) {
        if (s[i] == '\n')
            lines_before++, start_col = 1;
        else if (((unsigned char)s[i] & 0xC0) != 0x80) /* columns count characters */
            start_col++;
    }
    if (line == 1)
        col += start_col - 1;
    const char *saved = where;
    where = where ? where : input_name(file);
    fail_msg("%.*s (line %ld col %ld)", (int)(at - msg), msg, line + lines_before, col);
    where = saved;
    return ST_FAIL;
}

int each_text(const char *file, int parse, int one_only, text_fn fn, void *ctx, long *count) {
    *count = 0;
    if (parse == 1) {
        int fd = open_input(file);
        if (fd < 0)
            return ST_FAIL;
        struct stat st;
        off_t at = -1;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (at = lseek(fd, 0, SEEK_CUR)) >= 0) {
            input_bytes = input_size(fd);
            int rc = kivrane_parse_fd_opts(doc, fd, read_flags | KIVRANE_PARSE_THREADS);
            if (rc == 0 || !not_one_text(kivrane_error(doc))) {
                if (fd != STDIN_FILENO)
                    close(fd);
                if (rc != 0)
                    return load_failed(file);
                *count = 1;
                fn(ctx, NULL);
                return ST_OK;
            }
            if (fd == STDIN_FILENO && lseek(fd, at, SEEK_SET) != at)
                return fail_sys("cannot read again", input_name(file));
        }
        if (fd != STDIN_FILENO)
            close(fd);
    }
    char *text = read_input(file);
    if (text == NULL)
        return ST_FAIL;
    size_t len = strlen(text), pos = 0, start, end;
    /* Most inputs are one text: read whole, they need no cutting. */
    input_bytes = (long long)len;
    if (parse && kivrane_parse_opts(doc, text, read_flags) == 0) {
        *count = 1;
        fn(ctx, text);
        free_input(text);
        return ST_OK;
    }
    if (parse && !not_one_text(kivrane_error(doc))) {
        free_input(text);
        return load_failed(file);
    }
    if (one_only) {
        long n = 0;
        while (next_text(text, len, &pos, &start, &end))
            n++;
        if (n > 1) {
            free_input(text);
            const char *saved = where;
            where = NULL;
            fail_msg("%s holds %ld JSON texts: --in-place writes back one", input_name(file), n);
            where = saved;
            return ST_FAIL;
        }
        pos = 0;
    }
    int worst = ST_OK;
    while (next_text(text, len, &pos, &start, &end)) {
        char saved = text[end];
        text[end] = '\0';
        input_bytes = (long long)(end - start);
        if (parse && kivrane_parse_opts(doc, text + start, read_flags) != 0) {
            worst = text_failed(file, text, start);
            break;
        }
        ++*count;
        fn(ctx, text + start);
        text[end] = saved;
    }
    free_input(text);
    return worst;
}
