// SPDX-License-Identifier: MIT
// The routines behind the entry points of entry_points.def, one per line of
// it: the work of json_VERB and kivrane_VERB, on the current document kr_cur.
#ifndef KIVRANE_ENTRY_H
#define KIVRANE_ENTRY_H

#include "kivrane_doc.h"

#define KR_ENTRY(ret, verb, fail, params, args) ret kr_impl_##verb params;
#define KR_ENTRY0(ret, verb, fail) ret kr_impl_##verb(void);
#define KR_ENTRY_VOID(verb) void kr_impl_##verb(void);
#include "entry_points.def"
#undef KR_ENTRY
#undef KR_ENTRY0
#undef KR_ENTRY_VOID

#endif
