// SPDX-License-Identifier: MIT
// A document, a path and a value text (separated by NUL bytes) through
// json_get, json_set and json_delete. A failed edit leaves the document as it
// was (a set that fails after its walk began may only have added the empty
// objects of the missing keys); a successful set can be read back by json_get;
// a deleted key is gone. A handle gives what the default document gives for
// every reading and editing call of the path.
#include "fuzz_util.h"

namespace {

bool is_created_chain(yyjson_val *v) {
    // What a set leaves for missing keys: {"k":{"k2":{}}} down to {}.
    while (yyjson_is_obj(v) && yyjson_obj_size(v) == 1) v = yyjson_obj_iter_get_val(unsafe_yyjson_get_first(v));
    return yyjson_is_obj(v) && yyjson_obj_size(v) == 0;
}

// after equals before, except that objects may end in members added by a set.
bool only_objects_added(yyjson_val *before, yyjson_val *after) {
    if (yyjson_is_obj(before) && yyjson_is_obj(after)) {
        size_t nb = yyjson_obj_size(before), na = yyjson_obj_size(after);
        if (na < nb) return false;
        yyjson_obj_iter ib = yyjson_obj_iter_with(before), ia = yyjson_obj_iter_with(after);
        for (size_t i = 0; i < na; i++) {
            yyjson_val *ka = yyjson_obj_iter_next(&ia), *va = yyjson_obj_iter_get_val(ka);
            if (i >= nb) {
                if (!is_created_chain(va)) return false;
                continue;
            }
            yyjson_val *kb = yyjson_obj_iter_next(&ib);
            if (!yyjson_equals(kb, ka) || !only_objects_added(yyjson_obj_iter_get_val(kb), va)) return false;
        }
        return true;
    }
    if (yyjson_is_arr(before) && yyjson_is_arr(after)) {
        if (yyjson_arr_size(before) != yyjson_arr_size(after)) return false;
        yyjson_arr_iter ib = yyjson_arr_iter_with(before), ia = yyjson_arr_iter_with(after);
        yyjson_val *b, *a;
        while ((b = yyjson_arr_iter_next(&ib)) && (a = yyjson_arr_iter_next(&ia)))
            if (!only_objects_added(b, a)) return false;
        return true;
    }
    return yyjson_equals(before, after);
}

bool grew_only_by_created_objects(const std::string &before, const std::string &after) {
    yyjson_read_flag raw = YYJSON_READ_ALLOW_INVALID_UNICODE | YYJSON_READ_ALLOW_INF_AND_NAN;
    yyjson_doc *b = yyjson_read(before.data(), before.size(), raw);
    yyjson_doc *a = yyjson_read(after.data(), after.size(), raw);
    bool ok = b && a && only_objects_added(yyjson_doc_get_root(b), yyjson_doc_get_root(a));
    yyjson_doc_free(b);
    yyjson_doc_free(a);
    return ok;
}

// Messages of a set that fails after its walk may have created objects (each
// cut to the 1023 bytes of the error text, as a long path makes them).
bool set_failed_after_walk(const std::string &path, const std::string &err) {
    std::string p = "path " + path + ": ";
    for (const char *m : {"element missing (not an object)", "element missing", "parent is not an object",
                          "parent is not an array"})
        if (err == (p + m).substr(0, KR_ERR_SIZE - 1)) return true;
    std::string range = (p + "array index ").substr(0, KR_ERR_SIZE - 1);
    return err.compare(0, range.size(), range) == 0 || err == "internal: failed to create intermediate object" ||
           err == "internal: object set failed";
}

// The path's steps written back, each key by the step writer, read back to
// the same steps and reach the same value. Also every member key of the root
// object, written as a step, reaches that member's value.
void check_step_writer(const std::string &path, const std::string &got) {
    if (!kr_parse_path(path.c_str())) return;
    // The steps with their keys' bytes: the next parse reuses the keys' storage.
    std::vector<kr_step> want(kr_steps, kr_steps + kr_nsteps);
    std::vector<std::string> want_keys;
    want_keys.reserve(want.size()); // the keys' bytes stay where they are
    for (kr_step &s : want) {
        want_keys.emplace_back(s.key, s.key_len);
        s.key = &want_keys.back()[0];
    }
    kr_buf b;
    kr_buf_init(&b, 0);
    kr_buf_append(&b, "$", 1);
    for (const kr_step &s : want) {
        if (s.kind == 0)
            kr_buf_append_key_step(&b, s.key, s.key_len);
        else
            kr_buf_appendf(&b, "[%lld]", (long long)s.index);
    }
    KR_FUZZ_CHECK(!b.failed, "the step writer ran out of memory");
    KR_FUZZ_CHECK(strlen(b.data) == b.len, "a written path holds a NUL: %s", b.data);
    KR_FUZZ_CHECK(kr_parse_path(b.data), "written path %s does not parse (from %s)", b.data, path.c_str());
    KR_FUZZ_CHECK((size_t)kr_nsteps == want.size(), "written path %s has %d steps, not %zu", b.data, kr_nsteps,
                  want.size());
    for (size_t i = 0; i < want.size(); i++) {
        const kr_step &a = want[i], &r = kr_steps[i];
        KR_FUZZ_CHECK(a.kind == r.kind && a.index == r.index && a.key_len == r.key_len &&
                          memcmp(a.key, r.key, a.key_len) == 0,
                      "step %zu of %s reads back differently from %s", i, b.data, path.c_str());
    }
    std::string again = kr_fuzz_text("json_get of a written path", json_get(b.data));
    KR_FUZZ_CHECK(again == got, "written path %s gave %s, the path %s gave %s", b.data, again.c_str(), path.c_str(),
                  got.c_str());
    kr_buf_free(&b);

    yyjson_mut_val *root = kr_doc_ensure() ? yyjson_mut_doc_get_root(kr_doc_mut()) : nullptr;
    if (!yyjson_mut_is_obj(root)) return;
    yyjson_mut_obj_iter it = yyjson_mut_obj_iter_with(root);
    yyjson_mut_val *key;
    for (size_t n = 0; n < 64 && (key = yyjson_mut_obj_iter_next(&it)); n++) {
        size_t len = yyjson_mut_get_len(key);
        if (len >= KR_KEY_SIZE) continue; // beyond what a path step holds
        std::string one(1 + kr_key_step_size(yyjson_mut_get_str(key), len), '$');
        kr_key_step_put(&one[1], yyjson_mut_get_str(key), len);
        yyjson_mut_val *first = yyjson_mut_obj_getn(root, yyjson_mut_get_str(key), len);
        char *t = yyjson_mut_val_write(first, 0, nullptr);
        std::string value = kr_fuzz_text("json_get of a member's written path", json_get(one.c_str()), true);
        KR_FUZZ_CHECK(!t || value == t, "member path %s gave %s, not %s", one.c_str(), value.c_str(), t);
        free(t);
    }
}

// The document before the edits again, in the form the reader makes.
void reload(const std::string &before) {
    if (before.empty())
        kr_doc_reset();
    else
        KR_FUZZ_CHECK(json_parse(before.c_str()) == 0, "the document before cannot be loaded again");
}

// An edit gives the same code, message and document from the reader's form
// (where a scalar may be written over a scalar in place) as from the mutable
// form.
template <typename F> void check_both_forms(const std::string &before, const char *what, F edit) {
    reload(before);
    int rc_loaded = edit();
    std::string err_loaded = kr_fuzz_error(), doc_loaded = kr_fuzz_doc();
    reload(before);
    if (kr_doc_ensure()) kr_doc_make_mut();
    int rc = edit();
    std::string err = kr_fuzz_error(), doc = kr_fuzz_doc();
    KR_FUZZ_CHECK(rc == rc_loaded && err == err_loaded && doc == doc_loaded,
                  "%s on the loaded form gave %d \"%s\" %s, on the mutable form %d \"%s\" %s", what, rc_loaded,
                  err_loaded.c_str(), doc_loaded.c_str(), rc, err.c_str(), doc.c_str());
}

// The reads and edits of one path, on one side of a twin run, each edit
// followed by the document it left.
void path_calls(kr_fuzz_side &s, const std::string &doc, const std::string &path, const std::string &value) {
    kr_fuzz_load_on(s, doc);
    const char *p = path.c_str(), *v = value.c_str();
    s.note(KR_FUZZ_ON(s, get, p));
    s.note(KR_FUZZ_ON(s, extract, p));
    s.note(KR_FUZZ_ON(s, get_text, p));
    s.note(KR_FUZZ_ON(s, get_long_path, p));
    s.note(KR_FUZZ_ON(s, pointer_get, p));
    s.note(KR_FUZZ_ON(s, pointer_path, p));
    s.note(KR_FUZZ_ON(s, printed_size, p, "minify", 1 << 20));
    s.note_route([&s, p](int fd) { return KR_FUZZ_ON(s, get_fd, fd, p, "pretty"); });
    s.note(KR_FUZZ_ON(s, set, p, v));
    s.note_doc();
    s.note(KR_FUZZ_ON(s, set_text, p, v));
    s.note_doc();
    s.note(KR_FUZZ_ON(s, replace, p, v));
    s.note_doc();
    s.note(KR_FUZZ_ON(s, append, p, v));
    s.note_doc();
    s.note(KR_FUZZ_ON(s, delete, p));
    s.note_doc();
    s.note(KR_FUZZ_ON(s, format, "sorted"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> in = kr_fuzz_split(data, size, 3);
    const std::string &path = in[1], &value = in[2];
    kr_fuzz_twins("the calls of a path", [&in](kr_fuzz_side &s) { path_calls(s, in[0], in[1], in[2]); });
    kr_fuzz_load(in[0]);
    bool loaded = kr_doc_ensure();
    std::string before = kr_fuzz_doc();

    std::string got = kr_fuzz_text("json_get", json_get(path.c_str()));
    if (!loaded) KR_FUZZ_CHECK(kr_fuzz_error() == "no document loaded", "get without a document");
    if (!got.empty()) KR_FUZZ_CHECK(kr_fuzz_canonical(got) == got, "json_get gave no minified JSON: %s", got.c_str());
    KR_FUZZ_CHECK(std::string(json_extract(path.c_str())) == got, "json_extract differs from json_get");
    KR_FUZZ_CHECK(kr_fuzz_doc() == before, "json_get changed the document");
    check_step_writer(path, got);
    bool printable = !kr_fuzz_doc_unprintable();

    check_both_forms(before, "json_set", [&] { return json_set(path.c_str(), value.c_str()); });
    check_both_forms(before, "json_set_text", [&] { return json_set_text(path.c_str(), value.c_str()); });
    reload(before);
    kr_fuzz_doc(); // the edits below start from the mutable form

    // The value text stored as plain text reads back as that text, and a
    // printable document stays printable: nothing that is not UTF-8 enters.
    if (kr_fuzz_rc("json_set_text", json_set_text(path.c_str(), value.c_str())) == 0) {
        std::string text = kr_fuzz_text("json_get_text after json_set_text", json_get_text(path.c_str()), true);
        KR_FUZZ_CHECK(text == value, "set_text %s to %s, then get_text gave %s", path.c_str(), value.c_str(),
                      text.c_str());
        KR_FUZZ_CHECK(!printable || !kr_fuzz_doc_unprintable(), "json_set_text made the document unprintable");
    } else if (!set_failed_after_walk(path, kr_fuzz_error())) {
        KR_FUZZ_CHECK(kr_fuzz_doc() == before, "failed set_text changed the document");
    }
    // The document as it was, for the edits below.
    reload(before);

    int rc = kr_fuzz_rc("json_set", json_set(path.c_str(), value.c_str()));
    std::string err = kr_fuzz_error();
    std::string after = kr_fuzz_doc();
    if (rc == 0) {
        KR_FUZZ_CHECK(!printable || !kr_fuzz_doc_unprintable(), "json_set made the document unprintable");
        std::string want = kr_fuzz_canonical(value);
        std::string read = kr_fuzz_text("json_get after json_set", json_get(path.c_str()));
        KR_FUZZ_CHECK(read == want, "set %s to %s, then get gave %s", path.c_str(), want.c_str(), read.c_str());
    } else if (set_failed_after_walk(path, err)) {
        KR_FUZZ_CHECK(grew_only_by_created_objects(before, after), "failed set changed more than created objects:\n  %s\n  %s",
                      before.c_str(), after.c_str());
    } else {
        KR_FUZZ_CHECK(after == before, "failed set changed the document:\n  %s\n  %s", before.c_str(), after.c_str());
    }

    before = after;
    rc = kr_fuzz_rc("json_delete", json_delete(path.c_str()));
    after = kr_fuzz_doc();
    if (rc != 0) {
        KR_FUZZ_CHECK(after == before, "failed delete changed the document:\n  %s\n  %s", before.c_str(), after.c_str());
    } else if (kr_steps[kr_nsteps - 1].kind == 0) {
        KR_FUZZ_CHECK(*json_get(path.c_str()) == '\0', "deleted key %s is still there", path.c_str());
    }

    // Whatever the edits did, the document still prints in every form.
    if (kr_doc_ensure()) {
        kr_fuzz_format("sorted");
        std::string pretty = kr_fuzz_format(nullptr);
        if (!pretty.empty()) KR_FUZZ_CHECK(kr_fuzz_canonical(pretty) == after, "pretty text reads back differently");
    }
    return 0;
}
