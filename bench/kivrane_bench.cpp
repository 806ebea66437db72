// SPDX-License-Identifier: MIT
// Every entry point timed next to its raw yyjson floor (floor.h) on the
// documents named on the command line, and a table of the ratios.
//
//   kivrane_bench [benchmark flags] [--check] [--ops=NAME,NAME...] FILE...
//
// A FILE named records-*.json gets every operation; deep-*.json and
// wide-*.json get the operations that stress their shape. --check only runs
// each pair once and compares their outputs; --ops keeps the operations
// whose names begin with one of the given words.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "features/features.h"
#include "floor.h"
#include "kivrane.h"
#include "kivrane_kr.h"

namespace {

struct input {
    std::string label; // file name without .json
    std::string kind;  // records, deep or wide
    std::string text;
    std::string minified, csv;
    size_t mid = 0; // an element in the middle of the records, or a key in the middle of the wide object
};

const input *loaded; // the input that is the library's current document

// Loads in as the library's current document, unless it is that already.
// A load leaves the reader's immutable form; an edit (or a call that needs
// the mutable form) replaces it, so a reader is timed on a fresh load
// whenever the form has changed, as a host would find the document after
// loading it.
void load(const input &in) {
    if (loaded == &in && kr_doc_imut()) return;
    if (json_parse(in.text.c_str()) != 0) {
        fprintf(stderr, "kivrane_bench: %s: %s\n", in.label.c_str(), json_last_error());
        exit(1);
    }
    loaded = &in;
}

// The library's current document for a floor: readers see the immutable
// form of a load (the harness stops if a call has left another form behind,
// which would make the floor read what the library does not); edits see the
// mutable form, made once before their rounds. Neither lends the document
// out as kr_doc_mut would, which would make the library measure its depth
// on every call.
yyjson_doc *imut() {
    yyjson_doc *d = kr_doc_imut();
    if (!d) {
        fprintf(stderr, "kivrane_bench: the current document is not in its loaded form\n");
        exit(1);
    }
    return d;
}

yyjson_mut_doc *mut() {
    if (!kr_doc_make_mut()) {
        fprintf(stderr, "kivrane_bench: %s\n", json_last_error());
        exit(1);
    }
    return kr_doc;
}

// One operation on one input: the library's call, its floor, and what to
// compare to show that both did the same work.
struct op {
    std::string name;
    std::vector<std::string> kinds;
    std::function<void(const input &)> lib, floor;
    std::function<std::string(const input &)> lib_out, floor_out; // for --check
    int reload_every = 0; // for operations that grow the document's storage
    // The library's side, where it grows the storage far less per call (a
    // merge that shares what it takes): reloading every few calls would cost
    // hours of untimed loads to gather the timed rounds of a call of a few
    // microseconds. 0: reload_every.
    int lib_reload_every = 0;
    bool needs_doc = true;
    std::function<void(const input &)> prepare = nullptr; // after loading, before the rounds
    bool edits = false; // works on the mutable form, which is made before the rounds
};

std::string s(const char *t) { return t ? t : ""; }

std::string path_of(const input &in, const char *tail) {
    char p[128];
    if (in.kind == "wide") snprintf(p, sizeof p, "$.k%07zu", in.mid);
    else snprintf(p, sizeof p, "$.records[%zu]%s", in.mid, tail);
    return p;
}

std::string ptr_of(const input &in, const char *tail) {
    char p[128];
    if (in.kind == "wide") snprintf(p, sizeof p, "/k%07zu", in.mid);
    else snprintf(p, sizeof p, "/records/%zu%s", in.mid, tail);
    return p;
}

// A query's results for --check: the values as one array, then every
// result's path, on both sides.
std::string lib_results() {
    std::string r = s(json_query_raw());
    for (int i = 0; i < json_query_count(); i++) r += "\n" + s(json_query_field(i, "path"));
    return r;
}

std::string floor_results() {
    fl_query_raw();
    std::string r = s(fl_text());
    for (int i = 0; *fl_query_path(i); i++) r += "\n" + s(fl_query_path(i));
    return r;
}

const char *const kPatch = "{\"meta\":{\"version\":2,\"patched\":true},\"extra\":[1,2,3]}";
const char *const kFilter = "$.records[?.price > 990].name";

std::vector<op> operations() {
    std::vector<op> ops;
    const std::vector<std::string> all = {"records", "deep", "wide"}, rec = {"records"}, rw = {"records", "wide"};

    ops.push_back({"parse", all, [](const input &in) { json_parse(in.text.c_str()); loaded = &in; },
                   [](const input &in) { fl_parse(in.text.c_str()); }, nullptr, nullptr, 0, false});
    ops.push_back({"get", rw,
                   [](const input &in) { json_get(path_of(in, ".note").c_str()); },
                   [](const input &in) { fl_get(imut(), ptr_of(in, "/note").c_str()); },
                   [](const input &in) { return s(json_get(path_of(in, ".note").c_str())); },
                   [](const input &in) { fl_get(imut(), ptr_of(in, "/note").c_str()); return s(fl_text()); }});
    // Edits are checked by the document they leave behind.
    auto after = [](const input &in, void (*edit)(const input &)) {
        loaded = nullptr;
        load(in);
        mut();
        edit(in);
        std::string r = s(json_format("minify"));
        loaded = nullptr;
        return r;
    };
    static void (*const set_lib)(const input &) = [](const input &in) {
        json_set(path_of(in, ".name").c_str(), "\"renamed\"");
    };
    static void (*const set_floor)(const input &) = [](const input &in) {
        fl_set(mut(), ptr_of(in, "").c_str(), "name", "\"renamed\"");
    };
    ops.push_back({"set", rec, set_lib, set_floor, [after](const input &in) { return after(in, set_lib); },
                   [after](const input &in) { return after(in, set_floor); }});
    ops.back().edits = true;
    // Delete takes the member out and puts it back (on both sides), so
    // every round deletes the same thing.
    static void (*const del_lib)(const input &) = [](const input &in) { json_delete(path_of(in, ".qty").c_str()); };
    static void (*const del_floor)(const input &) = [](const input &in) {
        yyjson_mut_val *k, *v;
        fl_delete(mut(), ptr_of(in, "").c_str(), "qty", &k, &v);
    };
    // The member's parent is looked up once, before the rounds.
    static yyjson_mut_val *del_parent, *del_k, *del_v;
    ops.push_back({"delete", rec,
                   [](const input &in) {
                       json_delete(path_of(in, ".qty").c_str());
                       yyjson_mut_obj_add(del_parent, del_k, del_v);
                   },
                   [](const input &in) {
                       yyjson_mut_val *k, *v;
                       fl_delete(mut(), ptr_of(in, "").c_str(), "qty", &k, &v);
                       yyjson_mut_obj_add(del_parent, k, v);
                   },
                   [after](const input &in) { return after(in, del_lib); },
                   [after](const input &in) { return after(in, del_floor); }});
    ops.back().prepare = [](const input &in) {
        del_parent = yyjson_mut_doc_ptr_get(mut(), ptr_of(in, "").c_str());
        del_k = nullptr;
        yyjson_mut_obj_iter it = yyjson_mut_obj_iter_with(del_parent);
        while ((del_k = yyjson_mut_obj_iter_next(&it)))
            if (yyjson_mut_equals_str(del_k, "qty")) break;
        del_v = yyjson_mut_obj_iter_get_val(del_k);
    };
    ops.back().edits = true;
    struct fmt {
        const char *mode;
        yyjson_write_flag flags;
    };
    // A pretty print of the deep document would be gigabytes of indentation.
    for (fmt f : {fmt{"pretty", YYJSON_WRITE_PRETTY}, fmt{"minify", 0}}) {
        ops.push_back({std::string("format ") + f.mode, f.flags ? rw : all, [f](const input &) { json_format(f.mode); },
                       [f](const input &) { fl_format(imut(), f.flags); },
                       [f](const input &) { return s(json_format(f.mode)); },
                       [f](const input &) { fl_format(imut(), f.flags); return s(fl_text()); }});
    }
    ops.push_back({"format sorted", rw, [](const input &) { json_format("sorted"); },
                   [](const input &) { fl_format_sorted(imut()); },
                   [](const input &) { return s(json_format("sorted")); },
                   [](const input &) { fl_format_sorted(imut()); return s(fl_text()); }});
    ops.push_back({"validate", all, [](const input &in) { json_validate(in.text.c_str()); },
                   [](const input &in) { fl_validate(in.text.c_str()); },
                   [](const input &in) { return std::to_string(json_validate(in.text.c_str())); },
                   [](const input &in) { return std::to_string(fl_validate(in.text.c_str())); }, 0, false});
    ops.push_back({"diff", rw, [](const input &in) { json_diff(in.minified.c_str()); },
                   [](const input &in) { fl_diff_equal(imut(), in.minified.c_str()); },
                   [](const input &in) { json_diff(in.minified.c_str()); return std::to_string(json_diff_count()); },
                   [](const input &in) { return std::to_string(fl_diff_equal(imut(), in.minified.c_str())); }, 4});
    static void (*const merge_lib)(const input &) = [](const input &) { json_merge(kPatch); };
    static void (*const merge_floor)(const input &) = [](const input &) { fl_merge(mut(), kPatch); };
    ops.push_back({"merge", rec, merge_lib, merge_floor, [after](const input &in) { return after(in, merge_lib); },
                   [after](const input &in) { return after(in, merge_floor); }, 8});
    ops.back().edits = true;
    ops.back().lib_reload_every = 4096;
    ops.push_back({"to-csv", rec, [](const input &) { json_to_csv("$.records"); },
                   [](const input &) { fl_to_csv(imut(), "/records"); },
                   [](const input &) { return s(json_to_csv("$.records")); },
                   [](const input &) { fl_to_csv(imut(), "/records"); return s(fl_text()); }});
    ops.push_back({"from-csv", rec,
                   [](const input &in) { json_from_csv(in.csv.c_str()); loaded = nullptr; },
                   [](const input &in) { fl_from_csv(in.csv.c_str()); },
                   [](const input &in) {
                       json_from_csv(in.csv.c_str());
                       loaded = nullptr;
                       return s(json_format("minify"));
                   },
                   [](const input &in) { fl_from_csv(in.csv.c_str()); fl_doc_text(); return s(fl_text()); }, 0, false});
    ops.push_back({"flatten", rw, [](const input &) { json_flatten(); }, [](const input &) { fl_flatten(imut()); },
                   [](const input &) { return s(json_flatten()); },
                   [](const input &) { fl_flatten(imut()); return s(fl_text()); }});
    ops.push_back({"search value", rw, [](const input &) { json_search("value", "Krak"); },
                   [](const input &) { fl_search(imut(), false, true, "Krak"); },
                   [](const input &) { json_search("value", "Krak"); return std::to_string(json_search_count()); },
                   [](const input &) { return std::to_string(fl_search(imut(), false, true, "Krak")); }});
    ops.push_back({"search key", rec, [](const input &) { json_search("key", "extra"); },
                   [](const input &) { fl_search(imut(), true, false, "extra"); },
                   [](const input &) { json_search("key", "extra"); return std::to_string(json_search_count()); },
                   [](const input &) { return std::to_string(fl_search(imut(), true, false, "extra")); }});
    ops.push_back({"stats", all, [](const input &) { json_stats_json(); }, [](const input &) { fl_stats(imut()); },
                   [](const input &) { return s(json_stats_json()); },
                   [](const input &) { fl_stats(imut()); return s(fl_text()); }});
    ops.push_back({"query chain", rec, [](const input &) { json_query("$.meta.title"); },
                   [](const input &) { fl_query_chain(imut(), "meta", "title"); },
                   [](const input &) { json_query("$.meta.title"); return lib_results(); },
                   [](const input &) { fl_query_chain(imut(), "meta", "title"); return floor_results(); }});
    ops.push_back({"query filter", rec, [](const input &) { json_query(kFilter); },
                   [](const input &) { fl_query_filter(imut(), "records", "price", 990, "name"); },
                   [](const input &) { json_query(kFilter); return lib_results(); },
                   [](const input &) {
                       fl_query_filter(imut(), "records", "price", 990, "name");
                       return floor_results();
                   }});
    ops.push_back({"query map", rec, [](const input &) { json_query("$.records | map(.id)"); },
                   [](const input &) { fl_query_map(imut(), "records", "id"); },
                   [](const input &) { json_query("$.records | map(.id)"); return lib_results(); },
                   [](const input &) { fl_query_map(imut(), "records", "id"); return floor_results(); }});
    return ops;
}

bool read_file(const char *path, std::string &text) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return true;
}

// Every timed call goes through here, so that a profiler can count exactly
// the timed work: valgrind --tool=callgrind --toggle-collect='*timed_call*'.
__attribute__((noinline)) void timed_call(const std::function<void(const input &)> &fn, const input &in) { fn(in); }

bool valid_json(const std::string &text) {
    yyjson_doc *d = yyjson_read(text.c_str(), text.size(), 0);
    yyjson_doc_free(d);
    return d != nullptr;
}

input make_input(const char *path) {
    input in;
    const char *base = strrchr(path, '/');
    in.label = base ? base + 1 : path;
    if (in.label.size() > 5 && in.label.compare(in.label.size() - 5, 5, ".json") == 0) in.label.resize(in.label.size() - 5);
    in.kind = in.label.substr(0, in.label.find('-'));
    if (!read_file(path, in.text)) {
        fprintf(stderr, "kivrane_bench: cannot read %s\n", path);
        exit(1);
    }
    // Prepared with the floors (which --check holds to the library's
    // results), so that profiles of the library's calls show only the runs.
    if (!valid_json(in.text)) {
        fprintf(stderr, "kivrane_bench: %s is not valid JSON\n", path);
        exit(1);
    }
    fl_parse(in.text.c_str());
    fl_format(fl_current(), 0);
    in.minified = fl_text();
    yyjson_val *root = yyjson_doc_get_root(fl_current());
    if (in.kind == "records") {
        in.mid = yyjson_arr_size(yyjson_obj_get(root, "records")) / 2;
        fl_to_csv(fl_current(), "/records");
        in.csv = fl_text();
    } else if (in.kind == "wide") {
        in.mid = yyjson_obj_size(root) / 2;
    }
    fl_parse_release();
    loaded = nullptr;
    return in;
}

bool applies(const op &o, const input &in) {
    for (const std::string &k : o.kinds)
        if (k == in.kind) return true;
    return false;
}

// ---- the table ----

struct cell {
    double lib = 0, floor = 0; // nanoseconds per call
};

std::vector<std::pair<std::string, std::string>> order; // (operation, input) in run order
std::map<std::pair<std::string, std::string>, cell> cells;

std::string human(double ns) {
    char t[32];
    if (ns >= 1e9) snprintf(t, sizeof t, "%.2f s", ns / 1e9);
    else if (ns >= 1e6) snprintf(t, sizeof t, "%.2f ms", ns / 1e6);
    else if (ns >= 1e3) snprintf(t, sizeof t, "%.1f us", ns / 1e3);
    else snprintf(t, sizeof t, "%.0f ns", ns);
    return t;
}

std::string first_line(const char *path, const char *prefix) {
    FILE *f = fopen(path, "r");
    if (!f) return "";
    char line[512];
    std::string r;
    while (fgets(line, sizeof line, f))
        if (!prefix || !strncmp(line, prefix, strlen(prefix))) {
            r = line;
            break;
        }
    fclose(f);
    while (!r.empty() && (r.back() == '\n')) r.pop_back();
    if (prefix) {
        size_t c = r.find(':');
        if (c != std::string::npos) r = r.substr(c + 2);
    }
    return r;
}

// Collects the median of every run (or the single run) and prints the table
// at the end; progress goes to standard error.
class table_reporter : public benchmark::BenchmarkReporter {
  public:
    bool ReportContext(const Context &) override { return true; }
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.error_occurred) continue;
            if (!r.aggregate_name.empty() && r.aggregate_name != "median") continue;
            std::string name = r.run_name.function_name;
            size_t a = name.find('/'), b = name.rfind('/');
            std::string opn = name.substr(0, a), inp = name.substr(a + 1, b - a - 1), side = name.substr(b + 1);
            double ns = r.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
            cell &c = cells[{opn, inp}];
            (side == "kivrane" ? c.lib : c.floor) = ns;
            if (r.aggregate_name.empty() || r.aggregate_name == "median")
                fprintf(stderr, "  %-40s %12s%s\n", name.c_str(), human(ns).c_str(), r.aggregate_name.empty() ? "" : " (median)");
        }
    }
    void Finalize() override {
        char date[64];
        time_t now = time(nullptr);
        strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", gmtime(&now));
        printf("\nkivrane against the raw yyjson floor (CPU time per call, median)\n");
        printf("machine: %s, %ld cores; load average at the end: %s\ndate: %s\n\n",
               first_line("/proc/cpuinfo", "model name").c_str(), sysconf(_SC_NPROCESSORS_ONLN),
               first_line("/proc/loadavg", nullptr).substr(0, 14).c_str(), date);
        printf("| operation | document | kivrane | yyjson floor | ratio |\n|---|---|---:|---:|---:|\n");
        for (auto &k : order) {
            auto it = cells.find(k);
            if (it == cells.end() || !it->second.lib || !it->second.floor) continue;
            double ratio = it->second.lib / it->second.floor;
            printf("| %s | %s | %s | %s | %.2f%s |\n", k.first.c_str(), k.second.c_str(), human(it->second.lib).c_str(),
                   human(it->second.floor).c_str(), ratio, ratio > 1.1 ? " !" : "");
        }
        printf("\n\"!\" marks a ratio above the 1.1 target.\n");
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    bool check = false;
    std::vector<std::string> only;
    std::vector<input> inputs;
    inputs.reserve((size_t)argc);
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--check")) {
            check = true;
        } else if (!strncmp(argv[i], "--ops=", 6)) {
            std::string list = argv[i] + 6;
            for (size_t a = 0, b; a <= list.size(); a = b + 1) {
                b = list.find(',', a);
                if (b == std::string::npos) b = list.size();
                if (b > a) only.push_back(list.substr(a, b - a));
            }
        } else {
            inputs.push_back(make_input(argv[i]));
        }
    }
    if (inputs.empty()) {
        fprintf(stderr, "usage: kivrane_bench [benchmark flags] [--check] FILE...\n");
        return 2;
    }
    static std::vector<op> ops = operations();
    int failed = 0;
    for (const op &o : ops) {
        bool wanted = only.empty();
        for (const std::string &w : only) wanted = wanted || o.name.compare(0, w.size(), w) == 0;
        if (!wanted) continue;
        for (const input &in : inputs) {
            if (!applies(o, in)) continue;
            if (check) {
                if (!o.lib_out) continue;
                if (o.needs_doc) load(in);
                std::string a = o.lib_out(in);
                if (o.needs_doc) load(in);
                std::string b = o.floor_out(in);
                bool same = a == b;
                if (!same) {
                    failed++;
                    fprintf(stderr, "differs: %s on %s: kivrane %.80s (%zu bytes), floor %.80s (%zu bytes)\n",
                            o.name.c_str(), in.label.c_str(), a.c_str(), a.size(), b.c_str(), b.size());
                } else {
                    fprintf(stderr, "same: %s on %s (%zu bytes)\n", o.name.c_str(), in.label.c_str(), a.size());
                }
                continue;
            }
            order.push_back({o.name, in.label});
            for (int side = 0; side < 2; side++) {
                std::string name = o.name + "/" + in.label + (side ? "/yyjson" : "/kivrane");
                const op *po = &o;
                const input *pin = &in;
                benchmark::RegisterBenchmark(name.c_str(), [po, pin, side](benchmark::State &st) {
                    const op &o = *po;
                    const input &in = *pin;
                    auto ready = [&o, &in]() {
                        if (o.needs_doc) load(in);
                        if (o.edits) mut();
                        if (o.prepare) o.prepare(in);
                    };
                    ready();
                    const std::function<void(const input &)> &fn = side ? o.floor : o.lib;
                    // One untimed call first, so that a single counted round
                    // (bench/instructions.sh) is a repeated call, as every
                    // timed round is: not the first, which binds the
                    // functions it is the first to call and, for a query,
                    // reads the text the floor has compiled in.
                    fn(in);
                    if (o.edits || o.reload_every || (o.needs_doc && !kr_doc_imut())) {
                        loaded = nullptr;
                        ready();
                    }
                    long n = 0;
                    const int every = !side && o.lib_reload_every ? o.lib_reload_every : o.reload_every;
                    for (auto _ : st) {
                        timed_call(fn, in);
                        // A reader that left the document in another form
                        // than a load's pays for that once per round.
                        bool reform = o.needs_doc && !o.edits && !kr_doc_imut();
                        if ((every && ++n % every == 0) || reform) {
                            st.PauseTiming();
                            loaded = nullptr;
                            ready();
                            st.ResumeTiming();
                        }
                    }
                    if (o.reload_every) loaded = nullptr;
                    fl_parse_release();
                })->Unit(benchmark::kMillisecond);
            }
        }
    }
    if (check) return failed ? 1 : 0;
    table_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    return 0;
}
