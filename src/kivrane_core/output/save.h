// SPDX-License-Identifier: MIT
// Replacing a file atomically: the new contents go to a temporary file in the
// target's own folder, reach the disk (fsync), and are renamed over the
// target, so a reader sees the old file or the new one, never a part. Any
// route that saves a whole text to a file by name goes through here.
#ifndef KIVRANE_SAVE_H
#define KIVRANE_SAVE_H

#include <sys/types.h>

#include "output.h"

struct kr_atomic {
    char *target = nullptr; // the file replaced: path with its symbolic links followed
    char *temp = nullptr;   // the temporary file, while it exists
    int fd = -1;            // open on temp for writing
    int slot = -1;          // its place among the saves json_save_cleanup knows of, or -1
    bool exists = false;    // what the target was when the save began
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    kr_atomic() = default;
    kr_atomic(const kr_atomic &) = delete;
    kr_atomic &operator=(const kr_atomic &) = delete;
    ~kr_atomic(); // an unfinished save is abandoned: the temporary file removed
};

// Follows path's symbolic links to the file they name (which need not exist)
// and creates the temporary file beside it. For an existing target it is
// readable by its owner alone until the commit gives it the target's rights;
// a new target gets the mode a new file gets (0666 less the umask, and the
// folder's default access-control list) from the start. false with one
// message ("cannot save to PATH: REASON").
bool kr_atomic_begin(kr_atomic *a, const char *path);

// Gives the temporary file the target's owner (where allowed), mode,
// access-control list and extended attributes ("cannot save to PATH: cannot
// keep its access-control list: REASON" or "... its extended attribute NAME:
// REASON" where one cannot be set), flushes it to the disk, closes it and
// renames it over the target. false with one message, the temporary file removed and the target
// as it was.
bool kr_atomic_commit(kr_atomic *a);

// Removes the temporary file; the target stays as it was. Writes no message.
void kr_atomic_abort(kr_atomic *a);

#endif
