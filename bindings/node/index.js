// SPDX-License-Identifier: MIT
// kivrane for Node.js: one JSON document at a time, through the C library and
// koffi. Every function is synchronous; every failure throws KivraneError
// carrying the library's message.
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
  ['int json_parse_opts(const char *text, const char *style)', -1],
  ['const char *json_root_type(void)', null],
  ['const char *json_get(const char *path)', ''],
  ['const char *json_extract(const char *path)', ''],
  ['const char *json_pointer_get(const char *pointer)', ''],
  ['const char *json_pointer_path(const char *pointer)', ''],
  ['int json_set(const char *path, const char *value_json)', -1],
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
  ['int json_set_text(const char *path, const char *text)', -1],
  ['const char *json_version(void)', null],
  ['void json_unload(void)', null],
  ['long long json_to_csv_fd(int fd, const char *path, int flags)', -1],
  ['int json_parse_fd(int fd)', -1],
  ['int json_parse_fd_opts(int fd, const char *style)', -1],
  ['int json_validate_fd(int fd)', -1],
  ['int json_write_fd(int fd, const char *style)', -1],
  ['int json_get_fd(int fd, const char *path, const char *style)', -1],
  ['int json_save_file(const char *path, const char *style)', -1],
  ['int json_from_csv_fd(int fd, int flags)', -1],
  ['int json_from_csv_file(const char *path, int flags)', -1],
  ['long long json_query_fd(int fd, const char *query)', -1],
  ['long long json_search_fd(int fd, const char *mode, const char *pattern)', -1],
  ['long long json_diff_fd(int fd, const char *text)', -1],
  ['long long json_diff_patch_fd(int fd, const char *text)', -1],
  ['long long json_flatten_flags_fd(int fd, int flags)', -1],
  ['int json_unflatten(const char *text)', -1],
  ['long long json_flatten_fd(int fd)', -1],
  ['long long json_flatten_object_fd(int fd)', -1],
];

if (!isMainThread) {
  // The library keeps one document for the whole process and the threads of
  // Node share no lock: a second thread's call would change the first one's
  // document between two of its calls.
  throw new Error('kivrane: load it on the main thread only; the library has one document per process');
}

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
const C = {};
const FAILURE = {};
for (const [prototype, failure] of API) {
  const name = /\b(json_\w+)\(/.exec(prototype)[1];
  try {
    C[name] = library.func(prototype); // a const char * result arrives as a copied string
  } catch (e) {
    throw new Error(`kivrane: the library lacks ${name} (a library of another version?): ${e.message}`);
  }
  FAILURE[name] = failure;
}

/** A library call failed; message is the library's message. */
class KivraneError extends Error {
  constructor(message, line, column) {
    super(message);
    this.name = 'KivraneError';
    // Where a JSON text stopped reading, when the message says it.
    if (line !== undefined) {
      this.line = line;
      this.column = column;
    }
  }
}

const POSITION = /\(line (\d+) col (\d+)\)$/;

function raise(fallback) {
  const message = C.json_last_error() || fallback;
  const at = POSITION.exec(message);
  throw at ? new KivraneError(message, Number(at[1]), Number(at[2])) : new KivraneError(message);
}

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

function call(name, fallback, ...args) {
  const result = C[name](...args);
  if (result === FAILURE[name]) raise(fallback);
  return result;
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

// A JSON string (with its escapes), and the characters that open, close or separate values.
const TOKENS = /"[^"\\]*(?:\\.[^"\\]*)*"|[[\]{},]/g;

const lastError = () => C.json_last_error();
const parse = (text, style) => {
  if (style === undefined) call('json_parse', 'parse failed', enc(text));
  else call('json_parse_opts', 'parse failed', enc(text), enc(style, 'style'));
};
const parseFile = (file) => { call('json_parse_file', 'parse failed', enc(file, 'path')); };
/** Makes everything the descriptor yields from its position to its end the current document. */
const parseFd = (fd, style) => {
  if (style === undefined) call('json_parse_fd', 'parse failed', fd);
  else call('json_parse_fd_opts', 'parse failed', fd, enc(style, 'style'));
};
function rootType() {
  const word = C.json_root_type();
  if (word === '') throw new KivraneError('no document loaded');
  return word;
}
const get = (p) => call('json_get', 'get failed', enc(p, 'path'));
const pointerGet = (p) => call('json_pointer_get', 'pointer not found', enc(p, 'pointer'));
const pointerPath = (p) => call('json_pointer_path', 'bad pointer', enc(p, 'pointer'));
const getValue = (p = '$') => JSON.parse(get(p));
/** A string as its own text (unquoted, unescaped); any other value as get gives it. */
function getText(p) {
  const text = C.json_get_text(enc(p, 'path'));
  if (text === '' && C.json_last_error()) raise('get failed'); // "" is also the empty string
  return text;
}
const setText = (p, text) => { call('json_set_text', 'set failed', enc(p, 'path'), enc(text)); };
const unload = () => { C.json_unload(); };
/** value: a string is JSON text (a string needs its quotes); anything else is written as its JSON. */
function set(p, value) {
  const text = typeof value === 'string' ? value : toJSON(value);
  call('json_set', 'set failed', enc(p, 'path'), enc(text, 'value'));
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
  C.json_validate_fd(fd);
  const report = JSON.parse(C.json_validate_report_json());
  if (report.length === 0) raise('out of memory');
  return report;
}
/** diff as a generator: compared at once, the entries read one by one afterwards. */
function* diffRows(lineIter) {
  for (const line of lineIter) {
    const [p, t, a, b] = fields(line, ['path', 'type', 'a', 'b']);
    const type = JSON.parse(t);
    // null stands for the side that has nothing, and also for a null value.
    yield { path: JSON.parse(p), type, a: type === 'added' ? '' : a, b: type === 'removed' ? '' : b };
  }
}
const iterDiff = (text) => diffRows(rows('json_diff_fd', 'diff failed', enc(text)));
const diffPatch = (text) => readBack('json_diff_patch_fd', 'diff failed', enc(text));
const diff = (text) => Array.from(iterDiff(text));
const merge = (text) => { call('json_merge', 'merge failed', enc(text)); };
// A patch as JSON text, or as the operations (a value) themselves.
const asJsonText = (v) => (typeof v === 'string' ? v : JSON.stringify(v));
const patch = (ops) => { call('json_patch', 'patch failed', enc(asJsonText(ops))); };
const mergePatch = (p) => { call('json_merge_patch', 'patch failed', enc(asJsonText(p))); };
/** Runs a descriptor route into target (a descriptor or a file name); its count. */
function writeTo(target, name, fallback, ...args) {
  const ours = typeof target === 'number' ? null : fs.openSync(target, 'w');
  try {
    const count = Number(C[name](ours === null ? target : ours, ...args)); // a long long may come as a BigInt
    if (count === -1) raise(fallback);
    return count;
  } finally {
    if (ours !== null) fs.closeSync(ours);
  }
}

/** Runs a descriptor route into a temporary file; what it wrote. */
function readBack(name, fallback, ...args) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivrane-'));
  const file = path.join(dir, 'out');
  const fd = fs.openSync(file, 'w+', 0o600);
  try {
    fs.unlinkSync(file); // the descriptor keeps it while we need it
    fs.rmdirSync(dir);
    writeTo(fd, name, fallback, ...args);
    const data = Buffer.alloc(fs.fstatSync(fd).size);
    fs.readSync(fd, data, 0, data.length, 0);
    return data.toString('utf8');
  } finally {
    fs.closeSync(fd);
  }
}

/** Runs a JSON Lines route into a temporary file now; a generator of its lines. */
function rows(name, fallback, ...args) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivrane-'));
  const file = path.join(dir, 'rows');
  const fd = fs.openSync(file, 'w+', 0o600);
  try {
    fs.unlinkSync(file);
    fs.rmdirSync(dir);
    writeTo(fd, name, fallback, ...args);
  } catch (e) {
    fs.closeSync(fd);
    throw e;
  }
  return lines(fd);
}

function* lines(fd) {
  const { StringDecoder } = require('string_decoder');
  const decoder = new StringDecoder('utf8');
  const chunk = Buffer.alloc(1 << 20);
  let position = 0;
  let rest = '';
  try {
    for (;;) {
      const n = fs.readSync(fd, chunk, 0, chunk.length, position);
      if (n === 0) break;
      position += n;
      const text = rest + decoder.write(chunk.subarray(0, n));
      const parts = text.split('\n');
      rest = parts.pop();
      yield* parts;
    }
    if (rest) yield rest;
  } finally {
    fs.closeSync(fd);
  }
}

const STRING = /"[^"\\]*(?:\\.[^"\\]*)*"/y;

/** Where the JSON value at start ends, at any depth, without reading it. */
function valueEnd(line, start) {
  let depth = 0;
  TOKENS.lastIndex = start;
  for (let m; (m = TOKENS.exec(line));) {
    const c = m[0];
    if (c === '[' || c === '{') depth++;
    else if (c === ']' || c === '}') {
      if (--depth < 0) return m.index;
    } else if (c === ',' && depth === 0) return m.index;
  }
  return line.length;
}

/** The JSON text of each field of a row, in the row's order; values are cut out, not read. */
function fields(line, names) {
  const out = [];
  let pos = 1;
  names.forEach((name, i) => {
    const start = pos + name.length + 3; // past "NAME":
    let end;
    if (i === names.length - 1) end = line.lastIndexOf('}');
    else if (line[start] === '"') {
      STRING.lastIndex = start;
      STRING.exec(line);
      end = STRING.lastIndex;
    } else end = valueEnd(line, start);
    out.push(line.slice(start, end));
    pos = end + 1;
  });
  return out;
}

/** The array at path as CSV text, every column, any size. */
const toCsv = (p = '$', { shortestReals = false } = {}) =>
  readBack('json_to_csv_fd', 'cannot write the CSV text', enc(p, 'path'), shortestReals ? 1 : 0);
/** Writes the CSV text of toCsv to a descriptor or a file name; the number of rows. */
const writeCsv = (target, p = '$', { shortestReals = false } = {}) =>
  writeTo(target, 'json_to_csv_fd', 'cannot write the CSV text', enc(p, 'path'), shortestReals ? 1 : 0);
const csvFlags = ({ strings = false, renameDuplicates = false, jsonTypes = false } = {}) =>
  (strings ? 1 : 0) | (renameDuplicates ? 2 : 0) | (jsonTypes ? 16 : 0);
/** Makes the array of objects read from the CSV text the current document: every column, every field whole. */
function fromCsv(csv, options) {
  const text = enc(csv, 'csv');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivrane-'));
  const file = path.join(dir, 'in.csv');
  let fd;
  try {
    fs.writeFileSync(file, text, { mode: 0o600 });
    fd = fs.openSync(file, 'r'); // read from its start by the library
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  try {
    call('json_from_csv_fd', 'cannot read the CSV text', fd, csvFlags(options));
  } finally {
    fs.closeSync(fd);
  }
}
/** fromCsv of a file (by name) or an open descriptor, read to its end. */
function readCsv(source, options) {
  if (typeof source === 'number') call('json_from_csv_fd', 'cannot read the CSV text', source, csvFlags(options));
  else call('json_from_csv_file', 'cannot read the CSV text', enc(source, 'path'), csvFlags(options));
}
/** The document as one flat JSON object text of every leaf's path, of any size. */
const flatten = ({ keepEmpty = false } = {}) => (keepEmpty
  ? readBack('json_flatten_flags_fd', 'cannot flatten the document', 1)
  : readBack('json_flatten_object_fd', 'cannot flatten the document')).replace(/\n$/, '');
const unflatten = (text) => { call('json_unflatten', 'cannot unflatten', enc(text)); };
function* leafRows(lineIter) {
  for (const line of lineIter) {
    const [p, value] = fields(line, ['path', 'value']);
    yield { path: JSON.parse(p), value };
  }
}
const iterFlatten = () => leafRows(rows('json_flatten_fd', 'cannot flatten the document'));
function* hitRows(lineIter) {
  for (const line of lineIter) {
    const [p, k, value] = fields(line, ['path', 'key', 'value']);
    const key = JSON.parse(k);
    // A key hit carries the member's JSON text, a value hit the string itself.
    yield { path: JSON.parse(p), key, value: key ? value : JSON.parse(value) };
  }
}
const iterSearch = (pattern, mode = 'both') =>
  hitRows(rows('json_search_fd', 'search failed', enc(mode, 'mode'), enc(pattern, 'pattern')));
const search = (pattern, mode = 'both') => Array.from(iterSearch(pattern, mode));
const stats = () => JSON.parse(call('json_stats_json', 'cannot measure the document'));
function* resultRows(lineIter) {
  for (const line of lineIter) {
    const [p, value] = fields(line, ['path', 'value']);
    yield { path: JSON.parse(p), value };
  }
}
/** query as a generator: run at once, the results read one by one afterwards. */
const iterQuery = (q) => resultRows(rows('json_query_fd', 'query failed', enc(q, 'query')));
const query = (q) => Array.from(iterQuery(q));
const queryRaw = (q) => `[${query(q).map((r) => r.value).join(',')}]`;
const queryValues = (q) => query(q).map((r) => JSON.parse(r.value));

module.exports = {
  KivraneError,
  version: C.json_version(),
  libraryFile, // the file loaded, as found
  lastError, parse, parseFile, parseFd, rootType,
  get, getText, getValue, pointerGet, pointerPath, set, setText, setValue, delete: del, unload, format, write, save,
  validate, validateFd, diff, iterDiff, diffPatch, merge, patch, mergePatch, toCsv, writeCsv, fromCsv, readCsv, flatten, iterFlatten, unflatten,
  search, iterSearch, stats, query, iterQuery, queryRaw, queryValues,
};
module.exports.writeValue = writeValue;
