// SPDX-License-Identifier: MIT
// Atomic file replacement, and json_save_file on top of it.
#include "save.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "fdout.h"
#include "print.h"

// The temporary files of the saves in progress, for json_save_cleanup, which
// a signal handler may call: fixed buffers and lock-free flags, nothing it
// would have to allocate or lock. Saves on different documents may run at
// once, each in a slot of its own; a save that finds every slot taken (more
// saves at once than any host runs) or a name that does not fit (it could
// not be opened anyway) is not known to json_save_cleanup.
#define KR_SAVE_SLOTS 16
enum { KR_SLOT_FREE, KR_SLOT_FILLING, KR_SLOT_ACTIVE };
static char kr_save_temp[KR_SAVE_SLOTS][PATH_MAX + 64];
static std::atomic<int> kr_save_state[KR_SAVE_SLOTS];
static_assert(std::atomic<int>::is_always_lock_free, "json_save_cleanup runs in signal handlers");

// Makes a's temporary file known to json_save_cleanup, in a free slot.
static void kr_save_track(kr_atomic *a) {
    size_t n = strlen(a->temp);
    if (n >= sizeof kr_save_temp[0]) return;
    for (int i = 0; i < KR_SAVE_SLOTS; i++) {
        int expect = KR_SLOT_FREE;
        if (!kr_save_state[i].compare_exchange_strong(expect, KR_SLOT_FILLING)) continue;
        memcpy(kr_save_temp[i], a->temp, n + 1);
        kr_save_state[i].store(KR_SLOT_ACTIVE);
        a->slot = i;
        return;
    }
}

// The save no longer needs json_save_cleanup: its file is renamed or removed.
static void kr_save_untrack(kr_atomic *a) {
    if (a->slot < 0) return;
    // Only while still its own: json_save_cleanup may have freed the slot.
    int expect = KR_SLOT_ACTIVE;
    kr_save_state[a->slot].compare_exchange_strong(expect, KR_SLOT_FREE);
    a->slot = -1;
}

// The symbolic-link hops followed before giving up, as the kernel does.
#define KR_MAX_LINK_HOPS 40

static bool kr_save_fail(const char *path, const char *what, int err) {
    if (what)
        kr_failf(KIVRANE_ERR_IO, "cannot save to %s: %s: %s", path, what, strerror(err));
    else
        kr_failf(KIVRANE_ERR_IO, "cannot save to %s: %s", path, strerror(err));
    return false;
}

static char *kr_strndup(const char *s, size_t n) {
    char *d = (char *)malloc(n + 1);
    if (!d) return nullptr;
    memcpy(d, s, n);
    d[n] = '\0';
    return d;
}

// The target of link, a path relative to the folder of from unless absolute.
static char *kr_link_target(const char *from, size_t size_hint) {
    size_t cap = size_hint + 1 > 256 ? size_hint + 1 : 256;
    for (;;) {
        char *buf = (char *)malloc(cap);
        if (!buf) return nullptr;
        ssize_t n = readlink(from, buf, cap);
        if (n < 0) {
            free(buf);
            return nullptr;
        }
        if ((size_t)n < cap) {
            buf[n] = '\0';
            if (buf[0] == '/') return buf;
            const char *slash = strrchr(from, '/');
            if (!slash) return buf;
            size_t dir = (size_t)(slash - from) + 1;
            char *joined = (char *)malloc(dir + (size_t)n + 1);
            if (joined) {
                memcpy(joined, from, dir);
                memcpy(joined + dir, buf, (size_t)n + 1);
            }
            free(buf);
            if (!joined) errno = ENOMEM;
            return joined;
        }
        free(buf);
        cap *= 2; // the link grew since lstat
    }
}

kr_atomic::~kr_atomic() {
    kr_atomic_abort(this);
    free(target);
}

bool kr_atomic_begin(kr_atomic *a, const char *path) {
    char *cur = kr_strndup(path, strlen(path));
    if (!cur) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return false;
    }
    struct stat st;
    bool exists = false;
    for (int hops = 0;; hops++) {
        if (lstat(cur, &st) != 0) {
            if (errno == ENOENT) break; // a new file (or a dangling link's target)
            int err = errno;
            free(cur);
            return kr_save_fail(path, nullptr, err);
        }
        if (!S_ISLNK(st.st_mode)) {
            exists = true;
            break;
        }
        if (hops == KR_MAX_LINK_HOPS) {
            free(cur);
            return kr_save_fail(path, nullptr, ELOOP);
        }
        char *next = kr_link_target(cur, (size_t)st.st_size);
        int err = errno;
        free(cur);
        if (!next) return kr_save_fail(path, nullptr, err);
        cur = next;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        free(cur);
        kr_failf(KIVRANE_ERR_IO, "cannot save to %s: not a regular file", path);
        return false;
    }
    free(a->target);
    a->target = cur;

    // "DIR/.NAME.XXXXXXXX.tmp": hidden, beside the target, so the rename stays
    // on one file system.
    const char *slash = strrchr(cur, '/');
    size_t dir = slash ? (size_t)(slash - cur) + 1 : 0;
    size_t need = strlen(cur) + 32;
    a->temp = (char *)malloc(need);
    if (!a->temp) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return false;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long seed = (unsigned long long)now.tv_nsec ^ ((unsigned long long)getpid() << 32);
    for (int attempt = 0;; attempt++) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // At most 200 bytes of the name, so a name near the file system's
        // limit still leaves room for the rest.
        snprintf(a->temp, need, "%.*s.%.200s.%08llx.tmp", (int)dir, cur, cur + dir, (seed >> 32) & 0xffffffffULL);
        kr_save_track(a);
        // An existing file's new text is kept from everyone but us until it
        // is complete and carries the file's own rights (kr_atomic_keep); a
        // new file gets the rights any new file gets, so nothing is shown
        // early that the finished file would not show.
        a->fd = open(a->temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666);
        if (a->fd >= 0) break;
        int err = errno;
        kr_save_untrack(a);
        if (err != EEXIST || attempt == 100) {
            free(a->temp);
            a->temp = nullptr;
            kr_failf(KIVRANE_ERR_IO, "cannot save to %s: cannot create a temporary file beside it: %s", path, strerror(err));
            return false;
        }
    }
    a->exists = exists;
    a->uid = st.st_uid;
    a->gid = st.st_gid;
    a->mode = st.st_mode & 07777;
    return true;
}

// The value of the extended attribute name of path (follow = stat's view) or
// of fd, in a heap block; NULL with errno (ENODATA when there is none).
static char *kr_xattr_value(const char *path, int fd, const char *name, ssize_t *len) {
    for (int tries = 0; tries < 8; tries++) {
        ssize_t n = path ? getxattr(path, name, nullptr, 0) : fgetxattr(fd, name, nullptr, 0);
        if (n < 0) return nullptr;
        char *buf = (char *)malloc(n ? (size_t)n : 1);
        if (!buf) {
            errno = ENOMEM;
            return nullptr;
        }
        ssize_t got = path ? getxattr(path, name, buf, (size_t)n) : fgetxattr(fd, name, buf, (size_t)n);
        if (got >= 0) {
            *len = got;
            return buf;
        }
        int err = errno;
        free(buf);
        if (err != ERANGE) { // ERANGE: it grew between the two calls
            errno = err;
            return nullptr;
        }
    }
    errno = ERANGE;
    return nullptr;
}

static const char kr_acl_name[] = "system.posix_acl_access";

static bool kr_keep_fail_attr(kr_atomic *a, const char *path, const char *name, int err) {
    char what[320];
    if (!strcmp(name, kr_acl_name))
        snprintf(what, sizeof what, "cannot keep its access-control list");
    else
        snprintf(what, sizeof what, "cannot keep its extended attribute %.255s", name);
    kr_atomic_abort(a);
    return kr_save_fail(path, what, err);
}

// Copies every extended attribute of the target onto the temporary file:
// the access-control list (stored as one) and the user's, the system's and
// the security module's own. One that cannot be set is tolerated only where
// the temporary file already holds the same value (a security label given
// to every new file of the folder).
static bool kr_keep_xattrs(kr_atomic *a, const char *path) {
    kr_vec<char> names;
    ssize_t n;
    for (;;) {
        n = listxattr(a->target, nullptr, 0);
        if (n < 0) {
            if (errno == ENOTSUP) return true; // the file system keeps none
            int err = errno;
            kr_atomic_abort(a);
            return kr_save_fail(path, "cannot read its extended attributes", err);
        }
        if (!names.reserve((size_t)n + 1)) {
            kr_atomic_abort(a);
            kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
            return false;
        }
        n = listxattr(a->target, names.data, (size_t)n);
        if (n >= 0) break;
        if (errno != ERANGE) {
            int err = errno;
            kr_atomic_abort(a);
            return kr_save_fail(path, "cannot read its extended attributes", err);
        }
    }
    bool has_acl = false;
    for (ssize_t at = 0; at < n; at += (ssize_t)strlen(names.data + at) + 1) {
        const char *name = names.data + at;
        if (!strcmp(name, kr_acl_name)) has_acl = true;
        ssize_t len = 0;
        char *val = kr_xattr_value(a->target, -1, name, &len);
        if (!val) {
            if (errno == ENODATA) continue; // removed since it was listed
            return kr_keep_fail_attr(a, path, name, errno);
        }
        if (fsetxattr(a->fd, name, val, (size_t)len, 0) != 0) {
            int err = errno;
            ssize_t have_len = 0;
            char *have = kr_xattr_value(nullptr, a->fd, name, &have_len);
            bool same = have && have_len == len && memcmp(have, val, (size_t)len) == 0;
            free(have);
            if (!same) {
                free(val);
                return kr_keep_fail_attr(a, path, name, err);
            }
        }
        free(val);
    }
    // A folder's default list, given to the temporary file at its creation,
    // is not the target's: the target's rights are its mode alone.
    if (!has_acl && fremovexattr(a->fd, kr_acl_name) != 0 && errno != ENODATA && errno != ENOTSUP)
        return kr_keep_fail_attr(a, path, kr_acl_name, errno);
    return true;
}

// Gives the complete temporary file the target's owner (where allowed, as
// chown allows it), mode, access-control list and extended attributes, so
// the file that replaces it grants no one more than it did. false with one
// message, the temporary file removed.
static bool kr_atomic_keep(kr_atomic *a) {
    if (!a->exists) return true;
    const char *path = a->target;
    // Owner first: changing it clears the set-user-ID bits the mode restores.
    if (fchown(a->fd, a->uid, a->gid) != 0) {
        // Not permitted for others' files; the rights are still kept.
    }
    if (fchmod(a->fd, a->mode) != 0) {
        int err = errno;
        kr_atomic_abort(a);
        return kr_save_fail(path, "cannot keep its mode", err);
    }
    return kr_keep_xattrs(a, path);
}

void kr_atomic_abort(kr_atomic *a) {
    if (a->fd >= 0) {
        close(a->fd);
        a->fd = -1;
    }
    if (a->temp) {
        kr_save_untrack(a);
        unlink(a->temp);
        free(a->temp);
        a->temp = nullptr;
    }
}

bool kr_atomic_commit(kr_atomic *a) {
    if (!kr_atomic_keep(a)) return false;
    const char *what = nullptr;
    if (fsync(a->fd) != 0) {
        what = "fsync";
    } else {
        int fd = a->fd;
        a->fd = -1;
        if (close(fd) != 0) what = "close";
        else if (rename(a->temp, a->target) != 0) what = "rename";
    }
    if (what) {
        int err = errno;
        kr_failf(KIVRANE_ERR_IO, "cannot save to %s: %s: %s", a->target, what, strerror(err));
        kr_atomic_abort(a);
        return false;
    }
    kr_save_untrack(a);
    free(a->temp);
    a->temp = nullptr;
    // The rename itself reaches the disk with the folder; past the rename the
    // save has happened, so a failure here is not reported.
    const char *slash = strrchr(a->target, '/');
    char *dir = slash ? kr_strndup(a->target, slash == a->target ? 1 : (size_t)(slash - a->target)) : nullptr;
    int dfd = open(dir ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    free(dir);
    if (dfd >= 0) {
        if (fsync(dfd) != 0) {
        }
        close(dfd);
    }
    return true;
}

extern "C" KR_API void json_save_cleanup(void) {
    for (int i = 0; i < KR_SAVE_SLOTS; i++) {
        int expect = KR_SLOT_ACTIVE;
        if (kr_save_state[i].compare_exchange_strong(expect, KR_SLOT_FREE)) unlink(kr_save_temp[i]);
    }
}

int kr_impl_save_file(const char *path, const char *style) {
    kr_err_clear();
    if (!kr_need_doc_read()) return -1;
    if (!kr_need_file_path(path)) return -1;
    kr_print_style st;
    if (!kr_print_style_parse(style, &st)) return -1;
    // A loaded document is written from the reader's form; sorted keys need
    // the mutable one, made before the temporary file exists.
    yyjson_val *iroot = st.sort_keys ? nullptr : kr_doc_imut_root();
    if (!iroot && !kr_doc_make_mut()) return -1;
    kr_atomic a;
    if (!kr_atomic_begin(&a, path)) return -1;
    kr_fdout o;
    if (!kr_fdout_open(&o, a.fd)) return -1;
    bool ok = iroot ? kr_print_imut_styled(&o, iroot, &st) : kr_print_mut(&o, yyjson_mut_doc_get_root(kr_doc), &st, kr_doc_strings_checked());
    if (!ok || !kr_fdout_flush(&o)) return -1;
    return kr_atomic_commit(&a) ? 0 : -1;
}
