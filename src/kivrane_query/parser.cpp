// SPDX-License-Identifier: MIT
// The query grammar: a recursive-descent parser from tokens to a program of
// stages, steps and filter operands.
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "query.h"

static bool kr_tok_ident_is(const kr_parser *p, const char *word) {
    return p->kind == KR_TOK_IDENT && strcmp(p->ident, word) == 0;
}

// Outside the 64-bit range (or NaN) an index becomes the most negative one,
// which selects nothing.
static int64_t kr_index_of(double d) {
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
    return (int64_t)d;
}

static void kr_operand_free(kr_operand *op);

// Frees what one step owns: a filter's operands, a long field name.
static void kr_step_release(kr_qstep *step) {
    if (step->kind == KR_QSTEP_FILTER) {
        kr_operand_free(step->left);
        kr_operand_free(step->right);
    }
    free(step->long_name);
}

static void kr_steps_free(kr_qstep *steps, int nsteps) {
    for (int i = 0; i < nsteps; i++) kr_step_release(&steps[i]);
    free(steps);
}

static void kr_operand_free(kr_operand *op) {
    if (!op) return;
    kr_steps_free(op->steps, op->nsteps);
    yyjson_doc_free(op->lit_doc);
    free(op);
}

// Step arrays grow by doubling while an operand is parsed; cap is the
// parser's own count, the operand keeps only the steps in use.
static bool kr_steps_push(kr_operand *op, int *cap, const kr_qstep *step) {
    if (op->nsteps == *cap) {
        int c = *cap ? *cap * 2 : 4;
        kr_qstep *s = *cap > INT_MAX / 2 ? nullptr : (kr_qstep *)realloc(op->steps, (size_t)c * sizeof(kr_qstep));
        if (!s) {
            kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
            return false;
        }
        op->steps = s;
        *cap = c;
    }
    op->steps[op->nsteps++] = *step;
    return true;
}

// Enters one level of filter or map nesting.
static bool kr_nest_enter(kr_parser *p) {
    if (p->depth >= KR_QNEST_MAX) {
        kr_failf(KIVRANE_ERR_TOO_LARGE, "query: filters and maps nested deeper than %d levels", KR_QNEST_MAX);
        return false;
    }
    p->depth++;
    return true;
}

// A name step from the current identifier: `length` measures, anything else
// names a field.
static void kr_name_step(const kr_parser *p, kr_qstep *step) {
    memset(step, 0, sizeof *step);
    if (strcmp(p->ident, "length") == 0) {
        step->kind = KR_QSTEP_LENGTH;
    } else {
        step->kind = KR_QSTEP_FIELD;
        step->name_len = strlen(p->ident);
        memcpy(step->name, p->ident, step->name_len + 1);
    }
}

// The current token is a string inside `[`: a field step naming the key
// whole (any bytes, also those an identifier cannot hold, and `length`),
// which must be followed by `]`.
static bool kr_parse_quoted_key(kr_parser *p, kr_qstep *step) {
    memset(step, 0, sizeof *step);
    if (p->str_cut) {
        kr_failf(KIVRANE_ERR_TOO_LARGE, "query: quoted key longer than %d bytes", KR_QSTR_SIZE - 1);
        return false;
    }
    step->kind = KR_QSTEP_FIELD;
    step->name_len = p->str_len;
    char *name = step->name;
    if (p->str_len >= sizeof step->name) {
        name = step->long_name = (char *)malloc(p->str_len + 1);
        if (!name) {
            kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
            return false;
        }
    }
    memcpy(name, p->str, p->str_len + 1);
    bool ok = kr_p_next(p);
    if (ok && p->kind != KR_TOK_RBRACKET) {
        kr_fail(KIVRANE_ERR_ARGUMENT, "query: expected ']' after quoted key");
        ok = false;
    }
    if (!ok) {
        free(step->long_name);
        step->long_name = nullptr;
    }
    return ok;
}

static bool kr_cmp_op(uint32_t kind, uint32_t *op) {
    switch (kind) {
    case KR_TOK_EQ: *op = KR_OP_EQ; return true;
    case KR_TOK_NE: *op = KR_OP_NE; return true;
    case KR_TOK_LT: *op = KR_OP_LT; return true;
    case KR_TOK_LE: *op = KR_OP_LE; return true;
    case KR_TOK_GT: *op = KR_OP_GT; return true;
    case KR_TOK_GE: *op = KR_OP_GE; return true;
    default: return false;
    }
}

// The current token is `[?`'s `?`. Parses the filter up to and including
// its `]` into step.
static bool kr_parse_filter(kr_parser *p, kr_qstep *step) {
    memset(step, 0, sizeof *step);
    step->kind = KR_QSTEP_FILTER;
    if (!kr_nest_enter(p)) return false;
    bool ok = kr_p_next(p) && kr_parse_operand(p, &step->left);
    if (ok && kr_cmp_op(p->kind, &step->op)) {
        step->has_cmp = true;
        ok = kr_p_next(p) && kr_parse_operand(p, &step->right);
    }
    if (ok && p->kind != KR_TOK_RBRACKET) {
        kr_fail(KIVRANE_ERR_ARGUMENT, "query: expected ']' after filter");
        ok = false;
    }
    p->depth--;
    if (!ok) {
        kr_operand_free(step->left);
        kr_operand_free(step->right);
        return false;
    }
    const kr_operand *l = step->left, *r = step->right;
    step->num_cmp = step->has_cmp && r->kind == KR_OPND_LIT && r->lit_kind == KR_LIT_NUM && l->kind == KR_OPND_PATH;
    for (int i = 0; step->num_cmp && i < l->nsteps; i++)
        step->num_cmp = l->steps[i].kind == KR_QSTEP_FIELD || l->steps[i].kind == KR_QSTEP_INDEX;
    return true;
}

// The current token is a number that must be followed by `]`.
static bool kr_parse_index(kr_parser *p, kr_qstep *step) {
    memset(step, 0, sizeof *step);
    step->kind = KR_QSTEP_INDEX;
    step->index = kr_index_of(p->num);
    if (!kr_p_next(p)) return false;
    if (p->kind != KR_TOK_RBRACKET) {
        kr_fail(KIVRANE_ERR_ARGUMENT, "query: expected ']' after index");
        return false;
    }
    return true;
}

// Parses one `.` or `[` suffix, current token included, into step; the token
// after the suffix is current afterwards.
static bool kr_parse_suffix(kr_parser *p, kr_qstep *step) {
    memset(step, 0, sizeof *step);
    bool dot = p->kind == KR_TOK_DOT;
    if (!kr_p_next(p)) return false;
    if (dot && p->kind == KR_TOK_IDENT) {
        kr_name_step(p, step);
        return kr_p_next(p);
    }
    if (dot && p->kind != KR_TOK_LBRACKET) {
        kr_fail(KIVRANE_ERR_ARGUMENT, "query: expected field name after '.'");
        return false;
    }
    if (dot && !kr_p_next(p)) return false;
    // Now inside a bracket.
    if (p->kind == KR_TOK_RBRACKET) {
        step->kind = KR_QSTEP_ALL;
    } else if (p->kind == KR_TOK_NUMBER) {
        if (!kr_parse_index(p, step)) return false;
    } else if (p->kind == KR_TOK_STRING) {
        if (!kr_parse_quoted_key(p, step)) return false;
    } else if (!dot && p->kind == KR_TOK_QUESTION) {
        if (!kr_parse_filter(p, step)) return false;
    } else {
        kr_fail(KIVRANE_ERR_ARGUMENT, dot ? "query: expected index or ']' after '.'" : "query: expected index or filter in '['");
        return false;
    }
    if (kr_p_next(p)) return true;
    kr_step_release(step);
    return false;
}

// Literal operands: true when the current token is one (and stores it).
static bool kr_parse_literal(kr_parser *p, kr_operand *op) {
    op->kind = KR_OPND_LIT;
    if (p->kind == KR_TOK_NUMBER) {
        op->lit_kind = KR_LIT_NUM;
        op->num = p->num;
    } else if (p->kind == KR_TOK_STRING) {
        op->lit_kind = KR_LIT_STR;
        memcpy(op->str, p->str, p->str_len + 1); // the text up to its NUL is all that is read
    } else if (kr_tok_ident_is(p, "true") || kr_tok_ident_is(p, "false")) {
        op->lit_kind = KR_LIT_BOOL;
        op->boolean = p->ident[0] == 't';
    } else if (kr_tok_ident_is(p, "null")) {
        op->lit_kind = KR_LIT_NULL;
    } else {
        return false;
    }
    return true;
}

static bool kr_parse_path_operand(kr_parser *p, kr_operand *op) {
    op->kind = KR_OPND_PATH;
    int cap = 0;
    kr_qstep step;
    bool name_first = p->kind == KR_TOK_IDENT;
    if (p->kind == KR_TOK_ROOT) {
        if (!kr_p_next(p)) return false;
        name_first = p->kind == KR_TOK_IDENT; // `$a` is `$.a`
    }
    if (name_first) {
        kr_name_step(p, &step);
        if (!kr_p_next(p) || !kr_steps_push(op, &cap, &step)) return false;
    }
    while (p->kind == KR_TOK_DOT || p->kind == KR_TOK_LBRACKET) {
        if (!kr_parse_suffix(p, &step)) return false;
        if (!kr_steps_push(op, &cap, &step)) {
            kr_step_release(&step);
            return false;
        }
    }
    return true;
}

// Parses an operand into op, whose steps are empty on entry; on failure op
// keeps nothing.
static bool kr_parse_operand_into(kr_parser *p, kr_operand *op) {
    bool ok;
    if (kr_parse_literal(p, op)) {
        ok = kr_p_next(p);
    } else if (p->kind == KR_TOK_ROOT || p->kind == KR_TOK_IDENT || p->kind == KR_TOK_DOT ||
               p->kind == KR_TOK_LBRACKET) {
        ok = kr_parse_path_operand(p, op);
    } else {
        kr_fail(KIVRANE_ERR_ARGUMENT, "query: operand must start with '$', '.' or a literal");
        ok = false;
    }
    if (!ok) {
        kr_steps_free(op->steps, op->nsteps);
        op->steps = nullptr;
        op->nsteps = 0;
    }
    return ok;
}

bool kr_parse_operand(kr_parser *p, kr_operand **out) {
    *out = nullptr;
    kr_operand *op = (kr_operand *)calloc(1, sizeof *op);
    if (!op) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return false;
    }
    if (!kr_parse_operand_into(p, op)) {
        free(op);
        return false;
    }
    *out = op;
    return true;
}

bool kr_prog_push(kr_prog *prog, kr_stage stage) {
    if (prog->count == prog->cap) {
        if (prog->cap > INT_MAX / 2) {
            kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
            return false;
        }
        int c = prog->cap ? prog->cap * 2 : 4;
        kr_stage *s = (kr_stage *)realloc(prog->items, (size_t)c * sizeof(kr_stage));
        if (!s) {
            kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
            return false;
        }
        prog->items = s;
        prog->cap = c;
    }
    prog->items[prog->count++] = stage;
    return true;
}

// The current token is the identifier `map`. Parses `map(...)` into stage.
static bool kr_parse_map(kr_parser *p, kr_stage *stage) {
    if (!kr_nest_enter(p)) return false;
    bool ok = false;
    kr_prog *sub = nullptr;
    if (!kr_p_next(p)) goto done;
    if (p->kind != KR_TOK_LPAREN) {
        kr_fail(KIVRANE_ERR_ARGUMENT, "query: expected '(' after 'map'");
        goto done;
    }
    if (!kr_p_next(p)) goto done;
    sub = (kr_prog *)calloc(1, sizeof *sub);
    if (!sub) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        goto done;
    }
    if (!kr_parse_prog(p, sub)) goto done;
    if (p->kind != KR_TOK_RPAREN) {
        kr_fail(KIVRANE_ERR_ARGUMENT, "query: expected ')' after map expression");
        goto done;
    }
    ok = kr_p_next(p);
done:
    p->depth--;
    if (!ok) {
        kr_ast_free_prog(sub);
        free(sub);
        return false;
    }
    memset(stage, 0, sizeof *stage);
    stage->kind = KR_STAGE_MAP;
    stage->sub = sub;
    return true;
}

static void kr_stage_free(kr_stage *stage) {
    kr_steps_free(stage->steps, stage->nsteps);
    if (stage->sub) {
        kr_ast_free_prog(stage->sub);
        free(stage->sub);
    }
}

bool kr_parse_prog(kr_parser *p, kr_prog *prog) {
    prog->items = nullptr;
    prog->count = 0;
    prog->cap = 0;
    for (;;) {
        kr_stage stage;
        if (kr_tok_ident_is(p, "map")) {
            if (!kr_parse_map(p, &stage)) return false;
        } else {
            // On the stack: a path stage keeps only the operand's steps (a
            // literal's none, which passes its input on).
            kr_operand op;
            op.steps = nullptr;
            op.nsteps = 0;
            if (!kr_parse_operand_into(p, &op)) return false;
            memset(&stage, 0, sizeof stage);
            stage.kind = KR_STAGE_PATH;
            stage.steps = op.steps;
            stage.nsteps = op.nsteps;
        }
        if (!kr_prog_push(prog, stage)) {
            kr_stage_free(&stage);
            return false;
        }
        if (p->kind != KR_TOK_PIPE) return true;
        if (!kr_p_next(p)) return false;
    }
}

void kr_ast_free_prog(kr_prog *prog) {
    if (!prog) return;
    for (int i = 0; i < prog->count; i++) kr_stage_free(&prog->items[i]);
    free(prog->items);
    prog->items = nullptr;
    prog->count = 0;
    prog->cap = 0;
}
