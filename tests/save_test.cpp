// SPDX-License-Identifier: MIT
// Saving the document to a file by name: the whole new text or the old file,
// never a part, and nothing left behind.
#include <dirent.h>
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "support.h"
#include "kivrane_stream.h"

namespace {

// Each test works in its own fresh folder under /tmp, so an exact comparison with names() shows
// both the files a save should leave and any it should not.
class Save : public KrDocTest {
  protected:
    std::string dir;
    void SetUp() override {
        KrDocTest::SetUp();
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kr_save_XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override {
        // A test may leave the folder at mode 0500, and without write permission on it the unlinks
        // below would fail.
        chmod(dir.c_str(), 0700);
        // names() has read the whole folder before the first unlink. unlink does not remove a
        // directory, so sub is left for the rmdir below, which works only when sub is empty: a
        // test that puts files in there removes them itself.
        for (const auto &n : names()) unlink((dir + "/" + n).c_str());
        rmdir((dir + "/sub").c_str());
        rmdir(dir.c_str());
        KrDocTest::TearDown();
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }
    // Every name in the folder: what a save left behind shows here.
    std::set<std::string> names() const {
        std::set<std::string> out;
        DIR *d = opendir(dir.c_str());
        if (!d) return out;
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.insert(e->d_name);
        closedir(d);
        return out;
    }
};

// An unopenable file gives "<missing>", which keeps it apart from an empty file, whose contents
// are "".
std::string contents(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    std::string s;
    char b[65536];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    fclose(f);
    return s;
}

void put(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Keeps the permission, set-id and sticky bits and drops the file type. stat follows links, so a
// link gives its target's mode. The failure value (mode_t)-1 has bits outside 07777 and so equals
// no real result.
mode_t file_mode(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : (mode_t)-1;
}

TEST_F(Save, WritesTheTextOfEveryStyle) {
    KR_LOAD(R"({"b":[1,{"d":"é"}],"a":null})");
    for (const char *style : {"pretty", "minify", "sorted"}) {
        ASSERT_EQ(json_save_file(at("out.json").c_str(), style), 0) << kr_test_error();
        EXPECT_EQ(contents(at("out.json")), json_format(style)) << style;
    }
    // The options combine: sort-keys moves "a" ahead of "b", indent=2 sets the step per level, and
    // newline adds the final line break seen in the expected text.
    ASSERT_EQ(json_save_file(at("out.json").c_str(), "pretty,sort-keys,indent=2,newline"), 0);
    EXPECT_EQ(contents(at("out.json")), "{\n  \"a\": null,\n  \"b\": [\n    1,\n    {\n      \"d\": \"é\"\n    }\n  ]\n}\n");
    EXPECT_EQ(names(), std::set<std::string>{"out.json"});
    // What was saved loads back as the same document.
    std::string before = json_format("minify");
    // The text to compare with is taken before this point, because the parse below replaces the
    // document in memory. Both sides are minified, so the layout of the saved file plays no part.
    ASSERT_EQ(json_save_file(at("out.json").c_str(), nullptr), 0);
    ASSERT_EQ(json_parse_file(at("out.json").c_str()), 0);
    EXPECT_EQ(json_format("minify"), before);
}

TEST_F(Save, NewFileGetsTheUmaskModeAndAnOldFileKeepsItsMode) {
    KR_LOAD("[1]");
    // The umask belongs to the whole process, so it is pinned for a known result and put back
    // afterwards: 0666 without the bits of 022 is 0644.
    mode_t mask = umask(022);
    ASSERT_EQ(json_save_file(at("new.json").c_str(), nullptr), 0) << kr_test_error();
    EXPECT_EQ(file_mode(at("new.json")), (mode_t)0644);
    umask(mask);

    put(at("old.json"), "old");
    // 0640 differs from the 0644 that a new file got above, so a save that merely created a new
    // file under that umask would not pass for one that kept the mode.
    ASSERT_EQ(chmod(at("old.json").c_str(), 0640), 0);
    struct stat before;
    ASSERT_EQ(stat(at("old.json").c_str(), &before), 0);
    ASSERT_EQ(json_save_file(at("old.json").c_str(), "minify"), 0) << kr_test_error();
    EXPECT_EQ(contents(at("old.json")), "[1]");
    EXPECT_EQ(file_mode(at("old.json")), (mode_t)0640);
    struct stat after;
    ASSERT_EQ(stat(at("old.json").c_str(), &after), 0);
    // The old file still holds its inode number while its replacement is being written, so the two
    // numbers must differ after a rename. Writing in place would keep the number.
    EXPECT_NE(before.st_ino, after.st_ino) << "replaced by a rename, not rewritten in place";
    EXPECT_EQ(names(), (std::set<std::string>{"new.json", "old.json"}));
}

// 255 bytes is the usual Linux limit for one name. A temporary name made by adding a suffix to the
// target's name would exceed it, and the save would fail with nothing wrong with the target.
TEST_F(Save, ANameAtTheFileSystemsLimit) {
    KR_LOAD("[1]");
    std::string name(255, 'n');
    ASSERT_EQ(json_save_file(at(name).c_str(), "minify"), 0) << kr_test_error();
    EXPECT_EQ(contents(at(name)), "[1]");
    EXPECT_EQ(names(), std::set<std::string>{name});
}

TEST_F(Save, SymbolicLinksAreFollowedAndKept) {
    KR_LOAD("{\"x\":1}");
    ASSERT_EQ(mkdir(at("sub").c_str(), 0700), 0);
    put(at("sub/real.json"), "old");
    ASSERT_EQ(chmod(at("sub/real.json").c_str(), 0604), 0);
    // A relative link to a relative link, and a link to a file yet to be.
    ASSERT_EQ(symlink("sub/real.json", at("hop.json").c_str()), 0);
    // The chain is link.json, hop.json, sub/real.json. Each relative target is resolved from the
    // folder holding the link, and the new text has to land at the end of the chain.
    ASSERT_EQ(symlink("hop.json", at("link.json").c_str()), 0);
    ASSERT_EQ(symlink("sub/later.json", at("dangling.json").c_str()), 0);

    ASSERT_EQ(json_save_file(at("link.json").c_str(), "minify"), 0) << kr_test_error();
    EXPECT_EQ(contents(at("sub/real.json")), "{\"x\":1}");
    EXPECT_EQ(file_mode(at("sub/real.json")), (mode_t)0604);
    struct stat st;
    // lstat looks at the link itself. A rename onto link.json would have turned it into a regular
    // file, which stat could not tell from a link that was followed.
    ASSERT_EQ(lstat(at("link.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(at("hop.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // The link's target does not exist yet, so the save has to create sub/later.json rather than
    // fail or replace the link.
    ASSERT_EQ(json_save_file(at("dangling.json").c_str(), "minify"), 0) << kr_test_error();
    EXPECT_EQ(contents(at("sub/later.json")), "{\"x\":1}");
    ASSERT_EQ(lstat(at("dangling.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // names() does not look inside sub, and TearDown can remove sub only once it is empty.
    unlink(at("sub/real.json").c_str());
    unlink(at("sub/later.json").c_str());
}

TEST_F(Save, FailuresLeaveTheTargetAndNoTemporaryFile) {
    KR_LOAD("[1]");
    put(at("keep.json"), "old text");
    // A link that names itself can never be resolved, which gives the "Too many levels of symbolic
    // links" error.
    ASSERT_EQ(symlink("loop.json", at("loop.json").c_str()), 0);
    ASSERT_EQ(mkdir(at("sub").c_str(), 0700), 0);
    struct {
        std::string path;
        std::string message;
    } cases[] = {
        {at("missing/x.json"), "cannot save to " + at("missing/x.json") +
                                   ": cannot create a temporary file beside it: No such file or directory"},
        {at("sub"), "cannot save to " + at("sub") + ": not a regular file"},
        {at("loop.json"), "cannot save to " + at("loop.json") + ": Too many levels of symbolic links"},
        {at("keep.json/x"), "cannot save to " + at("keep.json/x") + ": Not a directory"},
    };
    // The cases fail for different reasons: no parent folder, a folder as the target, an endless
    // link, and a regular file used as a folder. The message carries the path as the caller gave
    // it.
    for (const auto &c : cases) {
        EXPECT_EQ(json_save_file(c.path.c_str(), "minify"), -1) << c.path;
        EXPECT_EQ(kr_test_error(), c.message);
    }
    EXPECT_EQ(json_save_file(nullptr, nullptr), -1);
    EXPECT_EQ(kr_test_error(), "null path");
    EXPECT_EQ(json_save_file("", nullptr), -1);
    EXPECT_EQ(kr_test_error(), "empty file path");

    // A value that cannot be written, found after part of the text is out.
    yyjson_mut_val *root = yyjson_mut_doc_get_root(kr_doc_mut());
    // JSON text has no NaN, so it is appended to the loaded [1] through the mutable document.
    ASSERT_TRUE(yyjson_mut_arr_append(root, yyjson_mut_real(kr_doc_mut(), NAN)));
    EXPECT_EQ(json_save_file(at("keep.json").c_str(), "minify"), -1);
    EXPECT_EQ(kr_test_error(), "cannot write JSON: nan or inf number is not allowed");
    EXPECT_EQ(contents(at("keep.json")), "old text");

    kr_doc_reset();
    EXPECT_EQ(json_save_file(at("keep.json").c_str(), nullptr), -1);
    EXPECT_EQ(kr_test_error(), "no document loaded");
    // One exact listing covers all the failures above: a temporary file left by any of them would
    // be an extra name here.
    EXPECT_EQ(names(), (std::set<std::string>{"keep.json", "loop.json", "sub"}));
    unlink(at("loop.json").c_str());
}

TEST_F(Save, UnwritableFolder) {
    if (geteuid() == 0) GTEST_SKIP() << "root may write into any folder";
    KR_LOAD("[1]");
    put(at("keep.json"), "old text");
    // With 0500 the owner can still list the folder and read its files but cannot create one.
    // keep.json itself stays writable, so the refusal comes from the temporary file and not from
    // the target.
    ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
    EXPECT_EQ(json_save_file(at("keep.json").c_str(), nullptr), -1);
    EXPECT_EQ(kr_test_error(),
              "cannot save to " + at("keep.json") + ": cannot create a temporary file beside it: Permission denied");
    EXPECT_EQ(contents(at("keep.json")), "old text");
}

// A host whose SIGTERM handler calls json_save_cleanup, stopped in the middle
// of saves of a large document: the file holds one whole text, and no
// temporary file is left.
TEST_F(Save, SignalHandlerCleanupLeavesTheTargetWhole) {
    // The 400000 strings make about 7.5 MB of text, so a save takes long enough for a signal to
    // arrive in the middle of it.
    std::string doc = "[";
    for (int i = 0; i < 400000; i++) doc += (i ? ",\"" : "\"") + std::to_string(i) + " some text\"";
    doc += "]";
    KR_LOAD(doc.c_str());
    std::string want = json_format("minify");
    std::string target = at("big.json");
    for (int round = 0; round < 3; round++) {
        // The pipe carries one byte from child to parent, sent after the first complete save. From
        // then on the target exists, so the parent can demand the whole text whenever the signal
        // lands.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // _exit may be called from a signal handler and skips the exit handlers inherited from
            // the test process. The codes tell the outcomes apart: 3 for the handler, 4 for a
            // failed save, 5 for a failed pipe write.
            signal(SIGTERM, [](int) {
                json_save_cleanup();
                _exit(3);
            });
            // told is false in the first pass only, so the byte is written once while the saves go
            // on until the signal.
            for (bool told = false;; told = true) {
                if (json_save_file(target.c_str(), "minify") != 0) _exit(4);
                if (!told && write(ready[1], "r", 1) != 1) _exit(5);
            }
        }
        // Let it finish a save and be in the middle of another.
        char r;
        ASSERT_EQ(read(ready[0], &r, 1), 1);
        close(ready[0]);
        close(ready[1]);
        // The waits are 3, 10 and 17 milliseconds, so the rounds interrupt the child at different
        // moments.
        usleep(3000 + 7000 * round);
        kill(pid, SIGTERM);
        int status = 0;
        // The child must have ended before the folder is examined, or a save still running could
        // change what is seen.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both multi-megabyte texts.
        EXPECT_TRUE(contents(target) == want);
        EXPECT_EQ(names(), std::set<std::string>{"big.json"});
    }
}

// A neighbour watching the folder opens each temporary file the moment it
// appears: the new text of a private file must not be open to it.
TEST_F(Save, APrivateFilesNewTextIsNeverOpenToOthers) {
    std::string doc = "{\"secret\":\"";
    doc += std::string(200000, 's') + "\"}";
    KR_LOAD(doc.c_str());
    put(at("private.json"), "{}");
    ASSERT_EQ(chmod(at("private.json").c_str(), 0600), 0);
    // Under this umask a file created with the common 0666 would be 0644, and 0644 & 077 is 044,
    // which the watcher counts as open. A mode of 0600 gives 0.
    mode_t mask = umask(022);
    // Reads must not block: after the last save no more events come, and a watcher waiting in read
    // would never see done, so join would hang.
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, dir.c_str(), IN_CREATE), 0);
    std::atomic<bool> done{false};
    std::atomic<int> seen{0}, open_to_others{0};
    std::thread watcher([&] {
        alignas(struct inotify_event) char buf[4096];
        while (!done) {
            ssize_t n = read(in, buf, sizeof buf);
            if (n <= 0) {
                usleep(50);
                continue;
            }
            // One read can return several events of varying length. Each is a fixed header
            // followed by len bytes of padded name, so the step to the next one adds both.
            for (char *p = buf; p < buf + n;) {
                auto *e = (struct inotify_event *)p;
                struct stat st;
                // The temporary file may already have been renamed when the event is handled. stat
                // then fails and the event is not counted.
                if (e->len && strstr(e->name, ".tmp") && stat(at(e->name).c_str(), &st) == 0) {
                    seen++;
                    if (st.st_mode & 077) open_to_others++;
                }
                p += sizeof *e + e->len;
            }
        }
    });
    for (int i = 0; i < 40; i++) ASSERT_EQ(json_save_file(at("private.json").c_str(), "pretty"), 0) << kr_test_error();
    done = true;
    watcher.join();
    close(in);
    umask(mask);
    // No open file was found means something only if the watcher caught at least one temporary
    // file in time.
    EXPECT_GT(seen.load(), 0) << "the watcher saw no temporary file";
    EXPECT_EQ(open_to_others.load(), 0);
    EXPECT_EQ(file_mode(at("private.json")), (mode_t)0600);
}

std::string run_out(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
    pclose(p);
    return out;
}

bool have_acl_tools() { return system("command -v setfacl >/dev/null 2>&1 && command -v getfacl >/dev/null 2>&1") == 0; }

std::string xattr_of(const std::string &path, const char *name) {
    char v[256];
    ssize_t n = getxattr(path.c_str(), name, v, sizeof v);
    return n < 0 ? "<none>" : std::string(v, (size_t)n);
}

// The replaced file grants exactly what the old one did: its access-control
// list, its extended attributes; and a folder's default list does not widen
// a file that had none.
TEST_F(Save, AccessControlListsAndExtendedAttributesAreKept) {
    if (!have_acl_tools()) GTEST_SKIP() << "setfacl and getfacl (Debian's acl package) are not installed";
    KR_LOAD("{\"a\":2}");
    std::string f = at("shared.json");
    put(f, "{\"a\":1}");
    ASSERT_EQ(chmod(f.c_str(), 0640), 0);
    ASSERT_EQ(system(("setfacl -m u:nobody:rw '" + f + "'").c_str()), 0);
    if (setxattr(f.c_str(), "user.origin", "host-7", 6, 0) != 0) GTEST_SKIP() << "no user extended attributes here";
    std::string acl = run_out("getfacl -c --absolute-names '" + f + "'");
    ASSERT_NE(acl.find("user:nobody:rw-"), std::string::npos) << acl;
    // The mode is read after setfacl because the list changes it: the group bits now show the
    // mask, which setfacl widens to cover nobody's rw, so 0640 becomes 0660.
    mode_t mode = file_mode(f);

    ASSERT_EQ(json_save_file(f.c_str(), "minify"), 0) << kr_test_error();
    EXPECT_EQ(contents(f), "{\"a\":2}");
    EXPECT_EQ(run_out("getfacl -c --absolute-names '" + f + "'"), acl);
    EXPECT_EQ(file_mode(f), mode);
    EXPECT_EQ(xattr_of(f, "user.origin"), "host-7");

    // A file with no list of its own, in a folder whose default list names
    // a user: the new file is no wider than the old one.
    std::string plain = at("plain.json");
    put(plain, "[]");
    ASSERT_EQ(chmod(plain.c_str(), 0600), 0);
    // A default list is inherited by files created in the folder from now on. plain.json already
    // exists and has none, but a temporary file created beside it would pick up the entry for
    // nobody unless the save takes it off.
    ASSERT_EQ(system(("setfacl -d -m u:nobody:rwx '" + dir + "'").c_str()), 0);
    std::string before = run_out("getfacl -c --absolute-names '" + plain + "'");
    ASSERT_EQ(json_save_file(plain.c_str(), "minify"), 0) << kr_test_error();
    EXPECT_EQ(run_out("getfacl -c --absolute-names '" + plain + "'"), before);
    EXPECT_EQ(file_mode(plain), (mode_t)0600);
    // The attribute saved with shared.json must not turn up on the next file saved.
    EXPECT_EQ(xattr_of(plain, "user.origin"), "<none>");
    EXPECT_EQ(names(), (std::set<std::string>{"plain.json", "shared.json"}));
}

} // namespace
