// SPDX-License-Identifier: MIT
// A host in TypeScript: compiled (not run) against index.d.ts with tsc's
// default options by check_types.js.
import kivrane = require('kivrane');
import { parse, getValue, KivraneError, JSONValue } from 'kivrane';

parse('{"a": [1, 2]}');
const a: JSONValue = getValue('$.a');
const text: string = kivrane.get('$.a');
const version: string = kivrane.version;
kivrane.delete('$.a');
const rows: kivrane.QueryResult[] = kivrane.query('$[]');
const it = kivrane.iterQuery('$[]');
const first = it.next();
if (!first.done) console.log(first.value.path);
try {
  kivrane.parseFile('/nonexistent');
} catch (e) {
  if (e instanceof KivraneError) {
    const code: string = e.code;
    const library: kivrane.LibraryCode | 'EKIVRANE' = e.libraryCode;
    console.log(library);
    const where: string | undefined = e.path;
    console.log(code, where, e.line, e.column);
  }
}
console.log(a, text, version, rows, kivrane.toCsv('$', { shortestReals: false }));
const doc = new kivrane.Document();
doc.parse('[1]');
const own: kivrane.QueryResult[] = doc.query('$[]');
doc.parse('{a:[1]}', 'json5');
const nodes: kivrane.JsonPathNode[] = doc.jsonpath('$.a[*]');
const node = doc.iterJsonpath('$.a[0]').next();
if (!node.done) console.log(node.value.path);
doc.patch([{ op: 'add', path: '/b', value: 2 }]);
doc.mergePatch({ b: null });
const ops: string = doc.diffPatch('{}');
const pointed: string = doc.pointerGet('/a/0') + doc.pointerPath('/a/0');
doc.unflatten(doc.flatten({ keepEmpty: true }));
doc.fromCsv('n\n1\n', { jsonTypes: true });
doc.fromCsv('n\tm\n1\t2\n', { jsonTypes: true, delimiter: '\t' });
console.log(doc.toCsv('$', { delimiter: ';' }));
doc.close();
console.log(own, nodes, ops, pointed);
