// SPDX-License-Identifier: MIT
// kivrane as an ES module: the CommonJS package itself (one library, one
// process document) as the default export, and each of its names as a named export.
import { createRequire } from 'module';

const kivrane = createRequire(import.meta.url)('./index.js');

export default kivrane;
export const {
  KivraneError, Document, version, libraryFile,
  lastError, parse, parseFile, parseFd, rootType,
  get, getText, getValue, pointerGet, pointerPath, set, setText, setValue, replace, append, unload, format, write,
  writeValue, save, diffPatch, patch, mergePatch, unflatten,
  validate, validateFd, diff, iterDiff, merge, toCsv, writeCsv, fromCsv, readCsv, flatten, iterFlatten,
  search, iterSearch, stats, query, iterQuery, queryRaw, queryValues, jsonpath, iterJsonpath,
} = kivrane;
const del = kivrane.delete;
export { del as delete };
