// SPDX-License-Identifier: MIT
// kivrane for Node.js: JSON documents through the C library and koffi. The
// module's functions work on the library's process-wide document (on the main
// thread only); new Document() makes one of its own, with the same functions
// as its methods, usable on any thread, workers included. Every function is
// synchronous; every failure throws KivraneError carrying the library's
// message and error code.
//
// The library is looked for, in this order: the file named by the environment
// variable KIVRANE_LIBRARY; libkivrane.so beside this file; build/libkivrane.so
// of the source tree holding this package; the system's loader
// (libkivrane.so.0).
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { isMainThread } = require('worker_threads');
const koffi = require('koffi');

// Each entry point as the header declares it, with the value it gives on
// failure (bindings/functions.txt is the list every binding follows).
const API = [
  ['const char *json_last_error(void)', null],
  ['int json_parse(const char *text)', -1],
  ['int json_parse_file(const char *path)', -1],
  ['int json_parse_opts(const char *text, int flags)', -1],
  ['int json_parse_file_opts(const char *path, int flags)', -1],
  ['const char *json_root_type(void)', null],
  ['const char *json_get(const char *path)', ''],
  ['const char *json_extract(const char *path)', ''],
  ['const char *json_pointer_get(const char *pointer)', ''],
  ['const char *json_pointer_path(const char *pointer)', ''],
  ['int json_set(const char *path, const char *value_json)', -1],
  ['int json_replace(const char *path, const char *value_json)', -1],
  ['int json_append(const char *path, const char *value_json)', -1],
  ['int json_delete(const char *path)', -1],
  ['const char *json_format(const char *mode)', ''],
  ['int json_validate(const char *text)', -1],
  ['const char *json_validate_report_json(void)', null],
  ['int json_diff(const char *text)', -1],
  ['int json_diff_count(void)', null],
  ['const char *json_diff_field(int index, const char *field)', null],
  ['int json_merge(const char *text)', -1],
  ['int json_patch(const char *patch)', -1],
  ['int json_merge_patch(const char *patch)', -1],
  ['const char *json_to_csv(const char *path)', ''],
  ['int json_from_csv(const char *csv)', -1],
  ['const char *json_flatten(void)', ''],
  ['int json_search(const char *mode, const char *pattern)', -1],
  ['int json_search_count(void)', null],
  ['const char *json_search_field(int index, const char *field)', null],
  ['const char *json_stats_json(void)', ''],
  ['int json_query(const char *query)', -1],
  ['int json_query_count(void)', null],
  ['const char *json_query_field(int index, const char *name)', null],
  ['const char *json_query_raw(void)', ''],
  ['const char *json_get_text(const char *path)', ''],
  ['const char *json_get_long_path(const char *path)', ''],
  ['int json_set_text(const char *path, const char *text)', -1],
  ['const char *json_version(void)', null],
  ['void json_unload(void)', null],
  ['long long json_to_csv_fd(int fd, const char *path, int flags)', -1],
  ['int json_parse_fd(int fd)', -1],
  ['int json_parse_fd_opts(int fd, int flags)', -1],
  ['int json_validate_fd(int fd)', -1],
  ['int json_write_fd(int fd, const char *style)', -1],
  ['int json_get_fd(int fd, const char *path, const char *style)', -1],
  ['int json_save_file(const char *path, const char *style)', -1],
  ['int json_from_csv_fd(int fd, int flags)', -1],
  ['int json_from_csv_file(const char *path, int flags)', -1],
  ['long long json_query_fd(int fd, const char *query)', -1],
  ['long long json_jsonpath_fd(int fd, const char *expr)', -1],
  ['long long json_search_fd(int fd, const char *mode, const char *pattern)', -1],
  ['long long json_diff_fd(int fd, const char *text)', -1],
  ['long long json_diff_patch_fd(int fd, const char *text)', -1],
  ['long long json_flatten_flags_fd(int fd, int flags)', -1],
  ['int json_unflatten(const char *text)', -1],
  ['long long json_flatten_fd(int fd)', -1],
  ['long long json_flatten_object_fd(int fd)', -1],
  ['int json_last_error_code(void)', null],
  ['long long json_query_each(const char *query, kivrane_row_fn fn, void *ctx)', -1],
  ['long long json_search_each(const char *mode, const char *pattern, kivrane_row_fn fn, void *ctx)', -1],
  ['long long json_diff_each(const char *text, kivrane_row_fn fn, void *ctx)', -1],
  ['long long json_flatten_each(kivrane_row_fn fn, void *ctx)', -1],
  ['long long json_jsonpath_each(const char *expr, kivrane_row_fn fn, void *ctx)', -1],
];
// Each json_ call but json_version has a twin on a document of its own,
// kivrane_VERB(kivrane_doc *d, ...); the error text and code are named apart.
const TWIN = { json_last_error: 'kivrane_error', json_last_error_code: 'kivrane_error_code' };
const NO_TWIN = new Set(['json_version']);

// One row handed to a row callback: each text a pointer and a length.
const ROW = koffi.struct('kivrane_row', {
  kind: 'int',
  path: 'const char *', path_len: 'size_t',
  key: 'const char *', key_len: 'size_t',
  value: 'const char *', value_len: 'size_t',
  a: 'const char *', a_len: 'size_t',
  b: 'const char *', b_len: 'size_t',
});
// The row comes as a bare pointer: its fields are read one by one where a
// row needs them, which costs a third of decoding the whole record.
koffi.alias('kivrane_row_fn', koffi.pointer(koffi.proto('int kivrane_row_cb(void *ctx, void *row)')));
koffi.opaque('kivrane_doc');

/** Files tried after KIVRANE_LIBRARY, in order, before the system loader. */
function libraryCandidates() {
  const found = [path.join(__dirname, 'libkivrane.so'), path.join(__dirname, 'libkivrane.so.0')];
  const root = path.join(__dirname, '..', '..');
  if (fs.existsSync(path.join(root, 'include', 'kivrane.h'))) found.push(path.join(root, 'build', 'libkivrane.so'));
  return found;
}

function loadLibrary() {
  const explicit = process.env.KIVRANE_LIBRARY;
  if (explicit) {
    try {
      return [koffi.load(explicit), explicit];
    } catch (e) {
      throw new Error(`kivrane: cannot load KIVRANE_LIBRARY=${explicit}: ${e.message}`);
    }
  }
  for (const candidate of libraryCandidates()) {
    if (fs.existsSync(candidate)) return [koffi.load(candidate), candidate];
  }
  try {
    return [koffi.load('libkivrane.so.0'), 'libkivrane.so.0'];
  } catch (e) {
    throw new Error(`kivrane: libkivrane.so not found (set KIVRANE_LIBRARY to its path): ${e.message}`);
  }
}

const [library, libraryFile] = loadLibrary();
const C = {}; // the json_ calls, on the process-wide document
const TWINS = {}; // their twins, by the json_ name, each taking the document first
const FAILURE = {};
function declare(prototype) {
  try {
    return library.func(prototype); // a const char * result arrives as a copied string
  } catch (e) {
    const name = /\b(\w+)\(/.exec(prototype)[1];
    throw new Error(`kivrane: the library lacks ${name} (a library of another version?): ${e.message}`);
  }
}
for (const [prototype, failure] of API) {
  const name = /\b(json_\w+)\(/.exec(prototype)[1];
  C[name] = declare(prototype);
  FAILURE[name] = failure;
  if (!NO_TWIN.has(name)) {
    const twin = TWIN[name] || `kivrane_${name.slice('json_'.length)}`;
    TWINS[name] = declare(prototype.replace(/\bjson_\w+\((?:void\))?/, (m) =>
      `${twin}(kivrane_doc *d${m.endsWith('void)') ? ')' : ', '}`));
  }
}
const docNew = declare('kivrane_doc *kivrane_doc_new(void)');
const docFree = declare('void kivrane_doc_free(kivrane_doc *d)');

// The library's error codes (kivrane_doc.h) by number, as their C names.
const CODE_NAMES = [undefined, 'KIVRANE_ERR_NOT_FOUND', 'KIVRANE_ERR_ARGUMENT', 'KIVRANE_ERR_PARSE',
  'KIVRANE_ERR_TYPE', 'KIVRANE_ERR_TOO_LARGE', 'KIVRANE_ERR_MEMORY', 'KIVRANE_ERR_IO',
  'KIVRANE_ERR_NO_DOCUMENT', 'KIVRANE_ERR_INTERNAL', 'KIVRANE_ERR_OTHER'];
const ERR_ARGUMENT = 2;
const ERR_IO = 7;
const ERR_MEMORY = 6;
const ERR_NO_DOCUMENT = 8;

/**
 * A library call failed; message is the library's message, libraryCode the
 * name of its error code ('KIVRANE_ERR_NOT_FOUND', 'KIVRANE_ERR_PARSE', ...;
 * LIBRARY_CODE for a failure the library gave no code). code is the system's
 * error name ('ENOENT', 'EACCES', ...) where a file or descriptor failed and
 * the system says why, else libraryCode; a file error also carries path.
 */
// The flag bits naming a CSV delimiter: one ASCII character (the library
// refuses those that would make the text ambiguous, a quote say).
function delimiterBits(delimiter) {
  if (typeof delimiter !== 'string') throw new TypeError(`kivrane: delimiter must be a string, not ${typeof delimiter}`);
  const c = delimiter.length === 1 ? delimiter.charCodeAt(0) : -1;
  if (!(c > 0 && c < 0x80)) throw new RangeError(`kivrane: delimiter must be one ASCII character, not ${JSON.stringify(delimiter)}`);
  return c << 8;
}

class KivraneError extends Error {
  constructor(message, line, column, libraryCode) {
    super(message);
    this.name = 'KivraneError';
    this.libraryCode = CODE_NAMES[libraryCode] || LIBRARY_CODE;
    const system = libraryCode === ERR_IO ? systemCode(message) : null;
    this.code = system ? system.code : this.libraryCode;
    if (system && system.path !== undefined) this.path = system.path;
    // Where a JSON text stopped reading, when the message says it.
    if (line !== undefined) {
      this.line = line;
      this.column = column;
    }
  }
}

// The code of a failure that comes with no code of the library's.
const LIBRARY_CODE = 'EKIVRANE';

// The system's words for each error name ("no such file or directory" is
// ENOENT), as libuv spells them; the library's message ends in the C
// library's, which differ only in case.
let systemMessages = null;
function codeOfReason(reason) {
  if (systemMessages === null) {
    const util = require('util');
    systemMessages = typeof util.getSystemErrorMap === 'function'
      ? Array.from(util.getSystemErrorMap().values(), ([name, text]) => [name, text.toLowerCase()]) : [];
  }
  const said = reason.toLowerCase();
  // The longest that fits: "not a directory" is also the end of "is not a directory" elsewhere.
  let best;
  for (const [name, text] of systemMessages) {
    if (said.endsWith(text) && (best === undefined || text.length > best[1].length)) best = [name, text];
  }
  return best && best[0];
}

const OPEN_FAILED = /^(?:cannot open file: |short read on )(.*)$/s;
// Messages that end in the C library's words for an errno.
const REASON = /^(?:cannot save to (.*?)|read failed|write failed): (.*)$/s;

/** The system error behind an input/output failure, when the system says it: { code, path }. */
function systemCode(message) {
  let m = OPEN_FAILED.exec(message);
  if (m) {
    // The library names the file only: ask the system why it cannot be read.
    let fd = null;
    try {
      fd = fs.openSync(m[1], 'r');
      fs.readSync(fd, Buffer.alloc(1), 0, 1, 0); // a folder opens, but does not read
    } catch (e) {
      if (typeof e.code === 'string') return { code: e.code, path: m[1] };
    } finally {
      if (fd !== null) fs.closeSync(fd);
    }
    return { code: 'EIO', path: m[1] }; // it reads now: a read that fell short
  }
  m = REASON.exec(message);
  if (m) {
    const code = codeOfReason(m[2]);
    if (code) return m[1] === undefined ? { code } : { code, path: m[1] };
  }
  return null;
}

const POSITION = /\(line (\d+) col (\d+)\)$/;


// A NUL would end the text early and a lone surrogate has no UTF-8 form:
// refuse both rather than pass on a text the library reads differently.
const UNSENDABLE = /[\0]|\p{Surrogate}/u;

function enc(text, what = 'text') {
  if (typeof text !== 'string') throw new TypeError(`kivrane: ${what} must be a string, not ${typeof text}`);
  const bad = UNSENDABLE.exec(text);
  if (bad) {
    throw new TypeError(bad[0] === '\0' ? `kivrane: ${what} holds a NUL character`
      : `kivrane: ${what} holds a lone surrogate (not UTF-8)`);
  }
  return text;
}


function toJSON(value) {
  const text = JSON.stringify(value, (key, v) => {
    if (typeof v === 'number' && !Number.isFinite(v)) throw new TypeError(`kivrane: ${v} has no JSON form`);
    if (typeof v === 'bigint') {
      if (JSON.rawJSON) return JSON.rawJSON(v.toString());
      throw new TypeError('kivrane: a BigInt has no exact JSON form before Node 21');
    }
    return v;
  });
  if (text === undefined) throw new TypeError(`kivrane: a ${typeof value} has no JSON form`);
  return text;
}

/**
 * fd as the C int the library takes. koffi would cut a fraction off (1.9 is
 * 1) and wrap a number past the range to another descriptor, so anything
 * but an integer within it is refused before the call.
 */
function descriptor(fd) {
  if (typeof fd !== 'number') throw new TypeError(`kivrane: a descriptor must be a number, not ${typeof fd}`);
  if (!Number.isInteger(fd) || fd < -2147483648 || fd > 2147483647) {
    throw new RangeError(`kivrane: descriptor ${fd} is not an integer within the range of a C int`);
  }
  return fd;
}

/**
 * A descriptor of a new empty file that has no name: made in a folder of its
 * own, which is gone when this returns, whether the file opened or not (out
 * of descriptors, say).
 */
function openTemp() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivrane-'));
  const file = path.join(dir, 'f');
  let fd = null;
  try {
    fd = fs.openSync(file, 'w+', 0o600);
    fs.unlinkSync(file); // the descriptor keeps the file while we need it
    fs.rmdirSync(dir);
    return fd;
  } catch (e) {
    // Unlink and rmdir take no descriptor, so this works when we have none left.
    if (fd !== null) fs.closeSync(fd);
    try { fs.unlinkSync(file); } catch (ignored) { /* never made, or gone */ }
    fs.rmdirSync(dir);
    throw e;
  }
}

// ---- rows through the library's callback
// Each text of a row by the offsets of its pointer and length in the record;
// a text may hold NUL bytes, so its length says where it ends.
const AT = Object.fromEntries(['kind', 'path', 'path_len', 'key', 'key_len', 'value', 'value_len', 'a', 'a_len', 'b', 'b_len']
  .map((field) => [field, koffi.offsetof(ROW, field)]));
function rowText(row, field) {
  const size = koffi.decode(row, AT[`${field}_len`], 'size_t');
  return size === 0 ? '' : koffi.decode(koffi.decode(row, AT[field], 'void *'), 'char', size);
}
const pathValueRow = (row) => ({ path: rowText(row, 'path'), value: rowText(row, 'value') });
const valueRow = (row) => JSON.parse(rowText(row, 'value'));
const nodeRow = (row) => ({ path: rowText(row, 'path'), value: JSON.parse(rowText(row, 'value')) });
const SEARCH_VALUE = 3;
function hitRow(row) {
  const value = rowText(row, 'value');
  // A key hit carries the member's JSON text, a value hit the string itself.
  return {
    path: rowText(row, 'path'),
    key: rowText(row, 'key'),
    value: koffi.decode(row, AT.kind, 'int') === SEARCH_VALUE ? JSON.parse(value) : value,
  };
}
const DIFF_TYPES = { 4: 'added', 5: 'removed', 6: 'changed' };
const diffRow = (row) => ({
  path: rowText(row, 'path'),
  type: DIFF_TYPES[koffi.decode(row, AT.kind, 'int')],
  a: rowText(row, 'a'),
  b: rowText(row, 'b'),
});

/** A generator of rows already made; each is let go once handed out. */
function* handOut(rows) {
  rows.reverse();
  while (rows.length > 0) yield rows.pop();
}

/**
 * The module's functions over C, a table of the json_ calls: the library's
 * own, on the process-wide document, or a Document's twins of them.
 */
function documentApi(C) {
  function raise(fallback) {
    const message = C.json_last_error();
    if (!message) throw new KivraneError(fallback);
    const code = C.json_last_error_code();
    const at = POSITION.exec(message);
    throw at ? new KivraneError(message, Number(at[1]), Number(at[2]), code)
      : new KivraneError(message, undefined, undefined, code);
  }

  function call(name, fallback, ...args) {
    const result = C[name](...args);
    if (result === FAILURE[name]) raise(fallback);
    return result;
  }

  /** Every row of an _each call, each made into its record by make. */
  function each(name, make, fallback, ...args) {
    const rows = [];
    let thrown = null;
    const given = Number(C[name](...args, (ctx, row) => {
      try {
        rows.push(make(row));
        return 0;
      } catch (e) { // thrown by the call, once the walk has stopped
        thrown = e;
        return 1;
      }
    }, null));
    if (thrown !== null) throw thrown;
    if (given === -1) raise(fallback);
    if (given < -1) throw new KivraneError('rows stopped'); // only our callback stops a walk
    return rows;
  }

  const lastError = () => C.json_last_error();
  // The loaders keep every number as it is written: an integer beyond 64 bits or
  // a number beyond a double's range is printed back as its own digits.
  const EXACT_NUMBERS = 1;
  const STYLE_FLAGS = { bom: 2, comments: 4, json5: 8 };
  /** The loader's flags for style: "bom", "comments", "json5", joined by commas. */
  function readFlags(style) {
    let flags = EXACT_NUMBERS;
    if (style === undefined || style === null || style === '') return flags;
    for (const word of String(style).split(',')) {
      if (!Object.prototype.hasOwnProperty.call(STYLE_FLAGS, word)) {
        // Refused before the call, as the library refuses a word of its own styles.
        throw new KivraneError(`unknown read style word: ${word} (use bom|comments|json5)`, undefined, undefined,
          ERR_ARGUMENT);
      }
      flags |= STYLE_FLAGS[word];
    }
    return flags;
  }
  const parse = (text, style) => { call('json_parse_opts', 'parse failed', enc(text), readFlags(style)); };
  const parseFile = (file) => { call('json_parse_file_opts', 'parse failed', enc(file, 'path'), EXACT_NUMBERS); };
  /** Makes everything the descriptor yields from its position to its end the current document. */
  const parseFd = (fd, style) => { call('json_parse_fd_opts', 'parse failed', descriptor(fd), readFlags(style)); };
  function rootType() {
    const word = C.json_root_type();
    if (word === '') throw new KivraneError('no document loaded', undefined, undefined, ERR_NO_DOCUMENT);
    return word;
  }
  const get = (p) => call('json_get_long_path', 'get failed', enc(p, 'path'));
  const TOO_LARGE = 'output too large (>64MB)';
  /** The value at path as minified JSON text of any size: past json_get's 64 MiB, through the descriptor route. */
  function whole(p) {
    const text = C.json_get_long_path(p);
    if (text !== '') return text;
    if (C.json_last_error() !== TOO_LARGE) raise('get failed');
    return readBack('json_get_fd', 'get failed', p, 'minify');
  }
  const pointerGet = (p) => call('json_pointer_get', 'pointer not found', enc(p, 'pointer'));
  const pointerPath = (p) => call('json_pointer_path', 'bad pointer', enc(p, 'pointer'));
  const getValue = (p = '$') => JSON.parse(whole(enc(p, 'path')));
  /** A string as its own text (unquoted, unescaped); any other value as get gives it; of any size. */
  function getText(p) {
    const path = enc(p, 'path');
    const text = C.json_get_text(path);
    if (text === '' && C.json_last_error()) { // "" is also the empty string
      if (C.json_last_error() !== TOO_LARGE) raise('get failed');
      // The NUL check comes before the size one: a string here holds none.
      const json = whole(path);
      return json.startsWith('"') ? JSON.parse(json) : json;
    }
    return text;
  }
  const setText = (p, text) => { call('json_set_text', 'set failed', enc(p, 'path'), enc(text)); };
  const unload = () => { C.json_unload(); };
  /** value: a string is JSON text (a string needs its quotes); anything else is written as its JSON. */
  function set(p, value) {
    const text = typeof value === 'string' ? value : toJSON(value);
    call('json_set', 'set failed', enc(p, 'path'), enc(text, 'value'));
  }
  /** As set, but a last index replaces the element there. */
  function replace(p, value) {
    const text = typeof value === 'string' ? value : toJSON(value);
    call('json_replace', 'replace failed', enc(p, 'path'), enc(text, 'value'));
  }
  /** value (as set takes it) at the end of the array at p. */
  function append(p, value) {
    const text = typeof value === 'string' ? value : toJSON(value);
    call('json_append', 'append failed', enc(p, 'path'), enc(text, 'value'));
  }
  const setValue = (p, value) => { call('json_set', 'set failed', enc(p, 'path'), enc(toJSON(value), 'value')); };
  const del = (p) => { call('json_delete', 'delete failed', enc(p, 'path')); };
  /** The document as text, of any size: past the 64 MiB of json_format, through the descriptor route. */
  function format(mode = 'pretty') {
    const text = C.json_format(enc(mode, 'mode'));
    if (text !== '') return text;
    if (C.json_last_error() !== 'output too large (>64MB)') raise('cannot write the document (out of memory)');
    return readBack('json_write_fd', 'cannot write the document', mode);
  }
  /** Writes the document to a descriptor or a file name in a style ("pretty,sort-keys,indent=2", ...). */
  const write = (target, style = null) => {
    writeTo(target, 'json_write_fd', 'cannot write the document', style === null ? null : enc(style, 'style'));
  };
  /** Writes the value at a path to a descriptor or a file name in a style of write(), of any size. */
  const writeValue = (target, p, style = null) => {
    writeTo(target, 'json_get_fd', 'cannot write the value', enc(p, 'path'), style === null ? null : enc(style, 'style'));
  };
  /** Saves the document to a file atomically (a temporary file beside it, renamed over it). */
  const save = (file, style = null) => {
    call('json_save_file', 'cannot save the document', enc(file, 'path'), style === null ? null : enc(style, 'style'));
  };
  function validate(text) {
    C.json_validate(enc(text));
    const report = JSON.parse(C.json_validate_report_json());
    if (report.length === 0) raise('out of memory');
    return report;
  }
  /** validate on everything the descriptor yields from its position to its end, a file's text never copied. */
  function validateFd(fd) {
    C.json_validate_fd(descriptor(fd));
    const report = JSON.parse(C.json_validate_report_json());
    if (report.length === 0) raise('out of memory');
    return report;
  }
  /** diff as a generator: compared at once, the entries kept and handed out one by one afterwards. */
  const iterDiff = (text) => handOut(diff(text));
  /** Every difference, depth first, each text whole. */
  const diff = (text) => each('json_diff_each', diffRow, 'diff failed', enc(text));
  const diffPatch = (text) => readBack('json_diff_patch_fd', 'diff failed', enc(text));
  const merge = (text) => { call('json_merge', 'merge failed', enc(text)); };
  // A patch as JSON text, or as the operations (a value) themselves.
  const asJsonText = (v) => (typeof v === 'string' ? v : JSON.stringify(v));
  const patch = (ops) => { call('json_patch', 'patch failed', enc(asJsonText(ops))); };
  const mergePatch = (p) => { call('json_merge_patch', 'patch failed', enc(asJsonText(p))); };
  /** Runs a descriptor route into target (a descriptor or a file name); its count. */
  function writeTo(target, name, fallback, ...args) {
    const fd = typeof target === 'number' ? descriptor(target) : null;
    const ours = fd === null ? fs.openSync(target, 'w') : null;
    try {
      const count = Number(C[name](ours === null ? fd : ours, ...args)); // a long long may come as a BigInt
      if (count === -1) raise(fallback);
      return count;
    } finally {
      if (ours !== null) fs.closeSync(ours);
    }
  }

  /** Runs a descriptor route into a temporary file; what it wrote. */
  function readBack(name, fallback, ...args) {
    const fd = openTemp();
    try {
      writeTo(fd, name, fallback, ...args);
      const data = Buffer.alloc(fs.fstatSync(fd).size);
      fs.readSync(fd, data, 0, data.length, 0);
      return data.toString('utf8');
    } finally {
      fs.closeSync(fd);
    }
  }

  /** The array at path as CSV text, every column, any size; reals as the tool's to-csv writes them. */
  const toCsv = (p = '$', { shortestReals = true, delimiter = ',' } = {}) =>
    readBack('json_to_csv_fd', 'cannot write the CSV text', enc(p, 'path'), (shortestReals ? 1 : 0) | delimiterBits(delimiter));
  /** Writes the CSV text of toCsv to a descriptor or a file name; the number of rows. */
  const writeCsv = (target, p = '$', { shortestReals = true, delimiter = ',' } = {}) =>
    writeTo(target, 'json_to_csv_fd', 'cannot write the CSV text', enc(p, 'path'),
      (shortestReals ? 1 : 0) | delimiterBits(delimiter));
  const csvFlags = ({ strings = false, renameDuplicates = false, jsonTypes = false, delimiter = ',' } = {}) =>
    (strings ? 1 : 0) | (renameDuplicates ? 2 : 0) | (jsonTypes ? 16 : 0) | delimiterBits(delimiter);
  /** Makes the array of objects read from the CSV text the current document: every column, every field whole. */
  function fromCsv(csv, options) {
    const text = enc(csv, 'csv');
    const fd = openTemp();
    try {
      // Written by position, so the descriptor stays at the start, where the library reads.
      const data = Buffer.from(text, 'utf8');
      for (let at = 0; at < data.length;) at += fs.writeSync(fd, data, at, data.length - at, at);
      call('json_from_csv_fd', 'cannot read the CSV text', fd, csvFlags(options));
    } finally {
      fs.closeSync(fd);
    }
  }
  /** fromCsv of a file (by name) or an open descriptor, read to its end. */
  function readCsv(source, options) {
    if (typeof source === 'number') call('json_from_csv_fd', 'cannot read the CSV text', descriptor(source), csvFlags(options));
    else call('json_from_csv_file', 'cannot read the CSV text', enc(source, 'path'), csvFlags(options));
  }
  /** The document as one flat JSON object text of every leaf's path, of any size. */
  const flatten = ({ keepEmpty = false } = {}) => (keepEmpty
    ? readBack('json_flatten_flags_fd', 'cannot flatten the document', 1)
    : readBack('json_flatten_object_fd', 'cannot flatten the document')).replace(/\n$/, '');
  const unflatten = (text) => { call('json_unflatten', 'cannot unflatten', enc(text)); };
  /** Every scalar as { path, value }, all made at once, then handed out one by one. */
  const iterFlatten = () => handOut(each('json_flatten_each', pathValueRow, 'cannot flatten the document'));
  const search = (pattern, mode = 'both') =>
    each('json_search_each', hitRow, 'search failed', enc(mode, 'mode'), enc(pattern, 'pattern'));
  const iterSearch = (pattern, mode = 'both') => handOut(search(pattern, mode));
  const stats = () => JSON.parse(call('json_stats_json', 'cannot measure the document'));
  /** query as a generator: run at once, the results kept and handed out one by one afterwards. */
  const query = (q) => each('json_query_each', pathValueRow, 'query failed', enc(q, 'query'));
  const iterQuery = (q) => handOut(query(q));
  const queryRaw = (q) => `[${query(q).map((r) => r.value).join(',')}]`;
  const queryValues = (q) => each('json_query_each', valueRow, 'query failed', enc(q, 'query'));
  /** JSONPath (RFC 9535): the nodes, each path normalized and each value read. */
  const jsonpath = (expr) => each('json_jsonpath_each', nodeRow, 'jsonpath failed', enc(expr, 'expression'));
  /** jsonpath as a generator: run at once, the nodes kept and handed out one by one afterwards. */
  const iterJsonpath = (expr) => handOut(jsonpath(expr));

  return {
    lastError, parse, parseFile, parseFd, rootType, get, getText, getValue, pointerGet, pointerPath, set, setText, setValue, replace, append, delete: del, unload, format, write, writeValue, save, validate, validateFd, diff, iterDiff, diffPatch, merge, patch, mergePatch, toCsv, writeCsv, fromCsv, readCsv, flatten, unflatten, iterFlatten, search, iterSearch, stats, query, iterQuery, queryRaw, queryValues, jsonpath, iterJsonpath,
  };
}

// The process-wide document is the main thread's: the threads of Node share
// no lock, and a worker's call would change it between two of the main
// thread's calls. A worker uses Documents of its own.
const offMainThread = () => {
  throw new KivraneError('kivrane: the module\'s functions work on the main thread only; use new Document() in a worker');
};
const defaultApi = documentApi(isMainThread ? C
  : Object.fromEntries(Object.keys(C).map((name) => [name, offMainThread])));
const {
  lastError, parse, parseFile, parseFd, rootType,
  get, getText, getValue, pointerGet, pointerPath, set, setText, setValue, replace, append, delete: del, unload, format,
  write, writeValue, save, validate, validateFd, diff, iterDiff, diffPatch, merge, patch, mergePatch,
  toCsv, writeCsv, fromCsv, readCsv, flatten, unflatten, iterFlatten,
  search, iterSearch, stats, query, iterQuery, queryRaw, queryValues, jsonpath, iterJsonpath,
} = defaultApi;

// A Document collected unclosed frees its handle.
const unclosed = new FinalizationRegistry((handle) => docFree(handle));

/**
 * A JSON document of its own, none loaded at first, with every function of
 * the module as a method. Each has its own error text and state: Documents
 * may be used on any thread (a worker's own) and never change the module's
 * document, nor it theirs. close() frees it at once; one dropped unclosed is
 * freed when collected. A closed Document throws.
 */
class Document {
  #handle;

  constructor() {
    const handle = docNew();
    if (!handle) throw new KivraneError('out of memory', undefined, undefined, ERR_MEMORY);
    this.#handle = handle;
    const table = {};
    for (const [name, twin] of Object.entries(TWINS)) {
      // Each holds this Document, so a method kept after the Document is dropped keeps the handle alive.
      table[name] = (...args) => {
        if (this.#handle === null) throw new Error('kivrane: the document is closed');
        return twin(this.#handle, ...args);
      };
    }
    Object.assign(this, documentApi(table));
    unclosed.register(this, handle, this);
  }

  /** Frees the document and all it holds; harmless when closed already. */
  close() {
    if (this.#handle === null) return;
    const handle = this.#handle;
    this.#handle = null;
    unclosed.unregister(this);
    docFree(handle);
  }
}

module.exports = {
  KivraneError,
  Document,
  version: C.json_version(),
  libraryFile, // the file loaded, as found
  lastError, parse, parseFile, parseFd, rootType,
  get, getText, getValue, pointerGet, pointerPath, set, setText, setValue, replace, append, delete: del, unload, format,
  write, save, validate, validateFd, diff, iterDiff, diffPatch, merge, patch, mergePatch,
  toCsv, writeCsv, fromCsv, readCsv, flatten, unflatten, iterFlatten,
  search, iterSearch, stats, query, iterQuery, queryRaw, queryValues, jsonpath, iterJsonpath,
};
module.exports.writeValue = writeValue;
