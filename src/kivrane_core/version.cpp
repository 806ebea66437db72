// SPDX-License-Identifier: MIT
// The library's own version, for hosts that load it at run time and may meet
// another build than the header they were written against.
#include "document/document.h"

extern "C" KR_API const char *json_version(void) { return KIVRANE_VERSION; }
