// SPDX-License-Identifier: MIT
// Whole-document work that reads yyjson's document records (see
// yyjson_internal.h, which says why these live apart).
#include "yyjson_internal.h"

yyjson_doc *kr_built_doc_finish(void *block, const yyjson_alc *alc, size_t nvals, char *strings,
                                size_t string_bytes) {
    yyjson_doc *doc = (yyjson_doc *)block;
    memset((void *)doc, 0, sizeof *doc);
    doc->root = kr_built_doc_vals(block);
    doc->alc = *alc;
    doc->dat_read = string_bytes;
    doc->val_read = nvals;
    doc->str_pool = strings;
    return doc;
}

const void *kr_doc_string_block(const yyjson_doc *doc) { return doc->str_pool; }
size_t kr_doc_string_bytes(const yyjson_doc *doc) { return doc->dat_read; }

// The bytes of a pool's chunks. yyjson only ever puts a new chunk at the head
// of the list, so while the head is the same the sum is too, and an edit
// pays for no walk.
template <typename Chunk> static size_t kr_pool_bytes(kr_pool_sum *sum, const Chunk *head) {
    if (head != sum->head) {
        size_t n = 0;
        for (const Chunk *c = head; c; c = c->next) n += c->chunk_size;
        sum->head = head;
        sum->bytes = n;
    }
    return sum->bytes;
}

// The tail of an older chunk, too short for the string that opened the
// next, counts as used: nothing will use it.
size_t kr_mut_pool_used(const yyjson_mut_doc *doc, kr_pool_sum *vals_sum, kr_pool_sum *strs_sum) {
    size_t vals = kr_pool_bytes(vals_sum, doc->val_pool.chunks);
    size_t strs = kr_pool_bytes(strs_sum, doc->str_pool.chunks);
    size_t vals_left = (size_t)((const char *)doc->val_pool.end - (const char *)doc->val_pool.cur);
    size_t strs_left = (size_t)(doc->str_pool.end - doc->str_pool.cur);
    return vals - vals_left + strs - strs_left;
}
