// SPDX-License-Identifier: MIT
/// <reference lib="es2015.generator" />
// Types of the kivrane package. Every function is synchronous and throws
// KivraneError (message: the library's message) when the library fails;
// TypeError for an argument it cannot pass on (not a string, a NUL
// character, a lone surrogate, a value with no JSON form).

/** A JSON value as JSON.parse gives it. */
export type JSONValue = null | boolean | number | string | JSONValue[] | { [key: string]: JSONValue };

export class KivraneError extends Error {
  name: 'KivraneError';
  /**
   * The system's error name where a file or descriptor failed and the system
   * says why ('ENOENT', 'EACCES', 'ENOSPC', ...); else libraryCode.
   */
  code: string;
  /** The name of the library's error code; 'EKIVRANE' for a failure that came with none. */
  libraryCode: LibraryCode | 'EKIVRANE';
  /** The file of a file error, as the message names it. */
  path?: string;
  /** Line (from 1) where a JSON text stopped reading, when the message says it. */
  line?: number;
  /** Column (from 1) where a JSON text stopped reading, when the message says it. */
  column?: number;
}

export type LibraryCode = 'KIVRANE_ERR_NOT_FOUND' | 'KIVRANE_ERR_ARGUMENT' | 'KIVRANE_ERR_PARSE' |
  'KIVRANE_ERR_TYPE' | 'KIVRANE_ERR_TOO_LARGE' | 'KIVRANE_ERR_MEMORY' | 'KIVRANE_ERR_IO' |
  'KIVRANE_ERR_NO_DOCUMENT' | 'KIVRANE_ERR_INTERNAL' | 'KIVRANE_ERR_OTHER';

export interface DiffEntry {
  path: string;
  type: 'added' | 'removed' | 'changed';
  /** The current document's value as JSON text, "" when added. */
  a: string;
  /** The compared value as JSON text, "" when removed. */
  b: string;
}

export interface Hit {
  path: string;
  /** The key of a key hit, "" for a value hit. */
  key: string;
  /** A key hit's member value as JSON text, a value hit's string itself. */
  value: string;
}

export interface QueryResult {
  path: string;
  /** The value as JSON text, whole. */
  value: string;
}

export interface ValidationEntry {
  rule: 'syntax' | 'root' | 'trailing' | 'duplicate-keys' | 'number-range' | 'depth';
  ok: boolean;
  detail: string;
  line: number;
  col: number;
}

export interface Stats {
  bytes: number;
  depth: number;
  keys: number;
  numbers: number;
  strings: number;
  arrays: number;
  objects: number;
}

/** The library's version, "MAJOR.MINOR.PATCH" (json_version()). */
export const version: string;
/** The library file that was loaded. */
export const libraryFile: string;

/** The message of the library's latest failure, "" after a success. */
export function lastError(): string;
/** Makes the JSON text the current document ("parse error: MSG (line L col C)"). */
/** style: "bom", "comments", "json5", joined by commas, to take in more than JSON. */
export function parse(text: string, style?: string): void;
/** Makes the JSON file the current document ("cannot open file: PATH"). */
export function parseFile(path: string): void;
/**
 * Makes everything the open descriptor yields from its position to its end the current document.
 * Every function taking a descriptor throws RangeError for a number that is no integer within
 * the range of a C int (1.9, 2 ** 32 + 1), before anything is read or written.
 */
export function parseFd(fd: number, style?: string): void;
/** object, array, string, number, bool or null ("no document loaded"). */
export function rootType(): string;
/** The value at path as minified JSON text ("path not found: PATH"). */
export function get(path: string): string;
/** The JSON text of the value a JSON Pointer ("/items/0/name") names. */
export function pointerGet(pointer: string): string;
/** The path ("$.items[0].name") naming in the current document what the JSON Pointer names. */
export function pointerPath(pointer: string): string;
/** A string as its own text, unquoted and unescaped; any other value as get gives it. */
export function getText(path: string): string;
/** Stores text as a string value at path (no quotes or escapes needed). */
export function setText(path: string, text: string): void;
/** Frees the current document; calls that need one then throw "no document loaded". */
export function unload(): void;
/** The value at path ("$" by default) as a JavaScript value. */
export function getValue(path?: string): JSONValue;
/** Writes value at path: a string is JSON text, anything else is written as its JSON. */
export function set(path: string, value: string | JSONValue | bigint): void;
/** As set, but a last index replaces the element there instead of inserting before it. */
export function replace(path: string, value: string | JSONValue | bigint): void;
/** Adds value (as set takes it) at the end of the array at path; nothing is made on the way. */
export function append(path: string, value: string | JSONValue | bigint): void;
/** Writes the JavaScript value at path as JSON (a string is stored as a string). */
export function setValue(path: string, value: JSONValue | bigint): void;
declare function del(path: string): void;
/** Removes the member or element at path. */
export { del as delete };
/** The document as text: "pretty" (default), "minify" or "sorted". */
export function format(mode?: 'pretty' | 'minify' | 'sorted'): string;
/**
 * Writes the document to a descriptor or a file name, of any size. style: null
 * (pretty) or words joined by commas: pretty, minify, sorted, sort-keys,
 * indent=N (0 to 8), tab, newline.
 */
export function write(target: number | string, style?: string | null): void;
/** The value at path written to a descriptor or a file name in a style of write(), of any size. */
export function writeValue(target: number | string, path: string, style?: string | null): void;
/** Saves the document to a file atomically; the file holds the old text or the whole new one. */
export function save(path: string, style?: string | null): void;
/** The six-rule report of a JSON text; an invalid text does not throw (lastError names the failure). */
export function validate(text: string): ValidationEntry[];
export function validateFd(fd: number): ValidationEntry[];
/** Every difference from the current document (a) to the JSON text (b), each text whole. */
export function diff(text: string): DiffEntry[];
/**
 * diff as a generator: compared at once, the entries kept in memory and handed out one by one
 * afterwards (other calls may come between them). Like every iter function, it holds its
 * rows, each let go once handed out; it holds no file or descriptor.
 */
export function iterDiff(text: string): Generator<DiffEntry, undefined, undefined>;
/** Deep-merges the JSON text into the current document. */
export function merge(text: string): void;
/** The JSON Patch (its text) that turns the current document into the JSON text. */
export function diffPatch(text: string): string;
/** Applies a JSON Patch (its JSON text, or the array of operations) to the
 * current document, every operation or none; throws naming the operation that failed. */
export function patch(operations: string | object[]): void;
/** Applies a JSON Merge Patch (its JSON text, or the value): a null removes its member. */
export function mergePatch(patch: string | object | null): void;
export interface CsvOptions {
  /** Reals as JSON writes them, as the tool does (34.99 rather than 34.990000000000002): true by default. */
  shortestReals?: boolean;
  /** The one ASCII character between fields, "," by default ("\t" for TSV); a field holding it is quoted. */
  delimiter?: string;
}
/** The array at path ("$" by default) as CSV text: every column, any size. */
export function toCsv(path?: string, options?: CsvOptions): string;
/** Writes the CSV text of toCsv to a descriptor or a file name; the number of rows. */
export function writeCsv(target: number | string, path?: string, options?: CsvOptions): number;
export interface CsvReadOptions {
  /** Every field a string: 02134 stays "02134". */
  strings?: boolean;
  /** A repeated header name becomes NAME_2, NAME_3, ... instead of an error. */
  renameDuplicates?: boolean;
  /** A field is a number, true, false or null only as that JSON literal whole: 02134 stays "02134". */
  jsonTypes?: boolean;
  /** The one ASCII character that splits fields, "," by default ("\t" for TSV), as toCsv takes it. */
  delimiter?: string;
}
/** Makes the array of objects read from the CSV text the current document: every column, every field whole. */
export function fromCsv(csv: string, options?: CsvReadOptions): void;
/** fromCsv of a file (by name) or an open descriptor, read to its end. */
export function readCsv(source: string | number, options?: CsvReadOptions): void;
export interface Leaf {
  /** A path that get reads back. */
  path: string;
  /** The scalar as JSON text. */
  value: string;
}
/** The document as one flat JSON object text of every leaf's path ("a.b[0]", ["key"] steps where needed). */
export function flatten(options?: { keepEmpty?: boolean }): string;
/** Makes the document a flattened object (flatten's text, keepEmpty) stands for the current document. */
export function unflatten(text: string): void;
/** Every scalar of the document in document order. */
export function iterFlatten(): Generator<Leaf, undefined, undefined>;
/** Every key, string value or both containing pattern, each text whole. */
export function search(pattern: string, mode?: 'key' | 'value' | 'both'): Hit[];
/** search as a generator: searched at once, the hits kept and handed out one by one afterwards. */
export function iterSearch(pattern: string, mode?: 'key' | 'value' | 'both'): Generator<Hit, undefined, undefined>;
/** Size and shape figures of the document. */
export function stats(): Stats;
/** Runs a query; every result's path (one get reads back) and whole JSON text. */
export function query(query: string): QueryResult[];
/** query as a generator: run at once, the results kept and handed out one by one afterwards. */
export function iterQuery(query: string): Generator<QueryResult, undefined, undefined>;
/** Runs a query; all result values in one JSON array text. */
export function queryRaw(query: string): string;
/** Runs a query; the result values as JavaScript values. */
export function queryValues(query: string): JSONValue[];
/** One node of a JSONPath nodelist: its normalized path ($['a'][0]) and its value. */
export interface JsonPathNode {
  path: string;
  value: JSONValue;
}
/** Runs a JSONPath expression as RFC 9535 defines it; its nodes in the nodelist's order.
 * Throws KivraneError "jsonpath: WHAT at offset N" for an expression the RFC refuses. */
export function jsonpath(expr: string): JsonPathNode[];
/** jsonpath as a generator: run at once, the nodes kept and handed out one by one afterwards. */
export function iterJsonpath(expr: string): Generator<JsonPathNode, undefined, undefined>;

/** The module's functions, as methods of a Document. */
export interface DocumentFunctions {
  lastError: typeof lastError; parse: typeof parse; parseFile: typeof parseFile; parseFd: typeof parseFd;
  rootType: typeof rootType; get: typeof get; getText: typeof getText; getValue: typeof getValue;
  set: typeof set; setText: typeof setText; setValue: typeof setValue; replace: typeof replace;
  append: typeof append; delete: typeof del; unload: typeof unload; format: typeof format;
  write: typeof write; writeValue: typeof writeValue; save: typeof save; validate: typeof validate;
  validateFd: typeof validateFd; diff: typeof diff; iterDiff: typeof iterDiff; merge: typeof merge;
  toCsv: typeof toCsv; writeCsv: typeof writeCsv; fromCsv: typeof fromCsv; readCsv: typeof readCsv;
  flatten: typeof flatten; iterFlatten: typeof iterFlatten; search: typeof search; iterSearch: typeof iterSearch;
  stats: typeof stats; query: typeof query; iterQuery: typeof iterQuery; queryRaw: typeof queryRaw;
  queryValues: typeof queryValues; pointerGet: typeof pointerGet; pointerPath: typeof pointerPath;
  diffPatch: typeof diffPatch; patch: typeof patch; mergePatch: typeof mergePatch; unflatten: typeof unflatten;
  jsonpath: typeof jsonpath; iterJsonpath: typeof iterJsonpath;
}
/**
 * A JSON document of its own (none loaded at first) with the module's functions as methods,
 * usable on any thread, workers included; the module's functions work on the process-wide
 * document, on the main thread only. close() frees it; one dropped unclosed is freed when
 * collected; a closed Document throws.
 */
export interface Document extends DocumentFunctions {}
export class Document {
  constructor();
  close(): void;
}
