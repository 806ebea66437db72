// SPDX-License-Identifier: MIT
// The entry points of entry_points.def, made twice from the one list: the
// flat json_ call on the default document, and the kivrane_ call on the
// document a host names. Each makes its document current for the call and
// restores the one before, so a row callback may call any document.
#include <type_traits>

#include "document/document.h"
#include "entry.h"

// Works because params reaches KR_ENTRY with its own parentheses: writing KR_WITH_DOC in front of
// it makes a macro call that puts the document first. With params (const char *s, size_t n) the
// result is (kivrane_doc *d, const char *s, size_t n). The list must hold at least one real
// parameter, since an empty one would leave a stray comma and (void) would put void after d;
// KR_ENTRY0 takes those calls. No parameter may be named d, which is taken here, or in, which the
// generated bodies use for their scope.
#define KR_WITH_DOC(...) (kivrane_doc *d, __VA_ARGS__)

// Each pair is checked against the public headers' declarations, so a line
// here and a header cannot drift apart.
#define KR_ENTRY(ret, verb, fail, params, args)                                                                        \
    static_assert(std::is_same<decltype(&json_##verb), ret(*) params>::value, "json_" #verb);                        \
    static_assert(std::is_same<decltype(&kivrane_##verb), ret(*) KR_WITH_DOC params>::value, "kivrane_" #verb);      \
    extern "C" KR_API ret json_##verb params {                                                                       \
        kr_scope in(&kr_default_doc);                                                                                \
        return kr_impl_##verb args;                                                                                  \
    }                                                                                                                \
    extern "C" KR_API ret kivrane_##verb KR_WITH_DOC params {                                                        \
        if (!d) return fail;                                                                                         \
        kr_scope in(d);                                                                                              \
        return kr_impl_##verb args;                                                                                  \
    }
// For calls whose only possible argument is the document. A null d returns fail before the scope
// opens, so the current document stays as it was and the implementation does not run;
// kivrane_error(NULL) then answers from its constant message, as there is no record to hold one.
// The flat call needs no such test because kr_default_doc is a static object. The result is
// computed before the scope ends, so the implementation runs wholly on the chosen document.
#define KR_ENTRY0(ret, verb, fail)                                                                                     \
    static_assert(std::is_same<decltype(&json_##verb), ret (*)(void)>::value, "json_" #verb);                       \
    static_assert(std::is_same<decltype(&kivrane_##verb), ret (*)(kivrane_doc *)>::value, "kivrane_" #verb);        \
    extern "C" KR_API ret json_##verb(void) {                                                                        \
        kr_scope in(&kr_default_doc);                                                                                \
        return kr_impl_##verb();                                                                                     \
    }                                                                                                                \
    extern "C" KR_API ret kivrane_##verb(kivrane_doc *d) {                                                           \
        if (!d) return fail;                                                                                         \
        kr_scope in(d);                                                                                              \
        return kr_impl_##verb();                                                                                     \
    }
// With no result to carry a fail value, a null document makes the call a silent no-op. The scope
// lasts until the closing brace, after the implementation has returned. This and the two macros
// above must be defined before the list is included, because its lines expand right there.
#define KR_ENTRY_VOID(verb)                                                                                            \
    extern "C" KR_API void json_##verb(void) {                                                                       \
        kr_scope in(&kr_default_doc);                                                                                \
        kr_impl_##verb();                                                                                            \
    }                                                                                                                \
    extern "C" KR_API void kivrane_##verb(kivrane_doc *d) {                                                          \
        if (!d) return;                                                                                              \
        kr_scope in(d);                                                                                              \
        kr_impl_##verb();                                                                                            \
    }
#include "entry_points.def"
