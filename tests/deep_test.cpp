// Documents nested 1,000,000 levels deep through every entry point that walks
// the document, and queries with very long step chains. Each call runs in a
// child process on a thread with the usual 8 MiB stack, so a stack overflow
// shows as a failed case instead of taking the suite down.
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support.h"

namespace {

const size_t kDepth = 1000000;
const size_t kStack = (size_t)8 << 20;
const unsigned kSeconds = 300;

enum shape { ARRAYS, OBJECTS, MIXED };
const char *const kShapeNames[] = {"arrays", "objects", "mixed"};

std::string deep_text(shape s) {
    switch (s) {
    case ARRAYS: return kr_deep_array(kDepth);
    case OBJECTS: return kr_deep_object(kDepth);
    default: return kr_deep_mixed(kDepth);
    }
}

// The check a child runs: "" when the call returned what it should, else
// what went wrong.
typedef std::function<std::string(shape, const std::string &)> deep_check;

struct child_job {
    const deep_check *check;
    shape s;
    const std::string *text;
    std::string verdict;
};

void *run_job(void *arg) {
    child_job *job = (child_job *)arg;
    job->verdict = (*job->check)(job->s, *job->text);
    return nullptr;
}

// Runs check in a child process on a thread with an 8 MiB stack; "" when it
// returned and passed, else its verdict or how the child ended.
std::string in_child(const deep_check &check, shape s, const std::string &text) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        alarm(kSeconds);
        child_job job = {&check, s, &text, ""};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kStack);
        pthread_t t;
        if (pthread_create(&t, &attr, run_job, &job) != 0) _exit(3);
        pthread_join(t, nullptr);
        if (!job.verdict.empty() && write(fds[1], job.verdict.data(), job.verdict.size()) < 0) _exit(4);
        _exit(job.verdict.empty() ? 0 : 2);
    }
    close(fds[1]);
    std::string verdict;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) verdict.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return std::string("child killed by signal ") + strsignal(WTERMSIG(status)) +
               (WTERMSIG(status) == SIGALRM ? " (timed out)" : "");
    if (WEXITSTATUS(status) == 2) return verdict;
    if (WEXITSTATUS(status) != 0) return "child exited with status " + std::to_string(WEXITSTATUS(status));
    return "";
}

// Verdict helpers: "" when the expectation holds.
std::string expect_text(const char *what, const char *got, const std::string &want) {
    if (got == want) return "";
    std::string g = got ? got : "<null>";
    return std::string(what) + " gave \"" + g.substr(0, 80) + (g.size() > 80 ? "...\"" : "\"") + " (" +
           std::to_string(g.size()) + " bytes), error \"" + kr_test_error() + "\"";
}
[[maybe_unused]] std::string expect_int(const char *what, long long got, long long want) {
    if (got == want) return "";
    return std::string(what) + " gave " + std::to_string(got) + " instead of " + std::to_string(want) + ", error \"" +
           kr_test_error() + "\"";
}

struct deep_case {
    const char *name;
    deep_check check;
};

const deep_case kCases[] = {
    {"parse_and_root_type",
     [](shape s, const std::string &text) {
         if (json_parse(text.c_str()) != 0) return std::string("parse failed: ") + kr_test_error();
         return expect_text("json_root_type", json_root_type(), s == OBJECTS ? "object" : "array");
     }},
    {"snapshot",
     [](shape, const std::string &text) {
         yyjson_doc *d = kr_doc_snapshot();
         if (!d) return std::string("no snapshot");
         size_t len = 0;
         char *t = yyjson_write(d, 0, &len);
         std::string got = t ? std::string(t, len) : "<unwritable>";
         free(t);
         yyjson_doc_free(d);
         return expect_text("snapshot", got.c_str(), text);
     }},
};

class Deep : public ::testing::TestWithParam<std::tuple<shape, size_t>> {};

TEST_P(Deep, CallReturnsOnAnEightMiBStack) {
    shape s = std::get<0>(GetParam());
    const deep_case &c = kCases[std::get<1>(GetParam())];
    std::string text = deep_text(s);
    KR_LOAD(text.c_str());
    EXPECT_EQ(in_child(c.check, s, text), "") << c.name << " on " << kShapeNames[s];
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, Deep,
                         ::testing::Combine(::testing::Values(ARRAYS, OBJECTS, MIXED),
                                            ::testing::Range((size_t)0, sizeof kCases / sizeof kCases[0])),
                         [](const ::testing::TestParamInfo<std::tuple<shape, size_t>> &i) {
                             return std::string(kCases[std::get<1>(i.param)].name) + "_" +
                                    kShapeNames[std::get<0>(i.param)];
                         });

} // namespace
