// SPDX-License-Identifier: MIT
// The Node.js package against the library: strings and values in and out,
// every failure a KivraneError with the library's message, every row whole,
// and the library search. Run: node --test test/kivrane.test.js
'use strict';

const { test, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const kivrane = require('..');

const DOC = '{"b":{"y":2,"x":1},"a":[1,"two",null]}';
const ROOT = path.join(__dirname, '..', '..', '..');

beforeEach(() => kivrane.parse(DOC));

test('reading and editing', () => {
  assert.equal(kivrane.rootType(), 'object');
  assert.equal(kivrane.get('$.a[1]'), '"two"');
  kivrane.set('$.b.z', '{"deep":[true]}');
  kivrane.delete('$.a');
  assert.equal(kivrane.format('minify'), '{"b":{"y":2,"x":1,"z":{"deep":[true]}}}');
  assert.equal(kivrane.format('sorted'), '{"b":{"x":1,"y":2,"z":{"deep":[true]}}}');
  assert.equal(kivrane.format(), kivrane.format('pretty'));
  kivrane.parseFile(path.join(ROOT, 'examples', 'store.json'));
  assert.equal(kivrane.get('$.items[0].id'), '101');
  const fd = fs.openSync(path.join(ROOT, 'examples', 'store.json'), 'r');
  kivrane.parse('[]');
  kivrane.parseFd(fd);
  fs.closeSync(fd);
  assert.equal(kivrane.get('$.items[1].id'), '102');
  const again = fs.openSync(path.join(ROOT, 'examples', 'store.json'), 'r');
  assert.deepEqual(kivrane.validateFd(again), kivrane.validate(fs.readFileSync(path.join(ROOT, 'examples', 'store.json'), 'utf8')));
  fs.closeSync(again);
  kivrane.parse('{"k":"Tom\\u00e1s \u20ac \u{1f600}"}');
  assert.equal(kivrane.get('$.k'), '"Tom\u00e1s \u20ac \u{1f600}"');
});

test('writeValue writes the value at a path in a style', () => {
  kivrane.parse('{"a":{"z":[1,"two"],"b":true}}');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kivrane-value-'));
  try {
    const file = path.join(tmp, 'v.json');
    for (const [style, want] of [[null, '[\n    1,\n    "two"\n]'], ['minify,newline', '[1,"two"]\n']]) {
      kivrane.writeValue(file, '$.a.z', style);
      assert.equal(fs.readFileSync(file, 'utf8'), want);
    }
    assert.throws(() => kivrane.writeValue(file, '$.nope'), { name: 'KivraneError', message: /path not found: \$\.nope/ });
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

test('write and save in a style; format past the output ceiling', () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kivrane-save-'));
  try {
    const file = path.join(tmp, 'doc.json');
    for (const [style, want] of [[null, kivrane.format()], ['minify,newline', `${DOC}\n`], ['sorted', kivrane.format('sorted')]]) {
      kivrane.save(file, style);
      assert.equal(fs.readFileSync(file, 'utf8'), want);
      kivrane.write(file, style);
      assert.equal(fs.readFileSync(file, 'utf8'), want);
    }
    assert.throws(() => kivrane.save(file, 'pretty,minify'), { name: 'KivraneError', message: /^style words conflict/ });
    assert.throws(() => kivrane.save(path.join(tmp, 'no', 'x.json')), { message: /^cannot save to / });
    assert.deepEqual(fs.readdirSync(tmp), ['doc.json']);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  const big = 'x'.repeat(65 << 20);
  kivrane.parse(`["${big}"]`);
  const text = kivrane.format('minify');
  assert.equal(text.length, big.length + 4);
  assert.ok(text.endsWith('xx"]'));
});

test('numbers beyond 64 bits keep their digits', () => {
  const big = '{"n":123456789012345678901,"m":[1e400,-99999999999999999999999]}';
  kivrane.parse(big);
  assert.equal(kivrane.format('minify'), big);
  assert.equal(kivrane.get('$.m[0]'), '1e400');
  kivrane.set('$.k', '18446744073709551616');
  assert.equal(kivrane.get('$.k'), '18446744073709551616');
});

test('JavaScript values in and out', () => {
  const values = [8080, -1.5, 'O"Brien \\', 'caf\u00e9 \u{1f600}', 'x\0y', true, false, null, [], {},
    [1, { a: [null, 'x'] }], { n: { m: 0.1 } }];
  for (const value of values) {
    kivrane.setValue('$.v', value);
    assert.deepEqual(kivrane.getValue('$.v'), value);
    if (typeof value !== 'string') {
      kivrane.set('$.w', value);
      assert.deepEqual(kivrane.getValue('$.w'), value);
    }
  }
  kivrane.set('$.port', 8080);
  assert.equal(kivrane.get('$.port'), '8080');
  kivrane.set('$.name', '"Ann"'); // a string is JSON text, as the library takes it
  assert.equal(kivrane.getValue('$.name'), 'Ann');
  const before = kivrane.format('minify');
  for (const bad of [NaN, Infinity, undefined, () => 1, Symbol('s')]) {
    assert.throws(() => kivrane.setValue('$.bad', bad), TypeError);
  }
  assert.equal(kivrane.format('minify'), before);
  assert.deepEqual(kivrane.queryValues('$.a[]'), [1, 'two', null]);
  kivrane.parse(DOC);
  assert.deepEqual(kivrane.stats(), { bytes: 38, depth: 3, keys: 4, numbers: 3, strings: 1, arrays: 1, objects: 2 });
});

test('flatten keeping empty containers, and back', () => {
  kivrane.parse('{"a":{"x":[],"y":{}},"$":1}');
  const flat = kivrane.flatten({ keepEmpty: true });
  assert.equal(flat, '{"a.x":[],"a.y":{},"[\\"$\\"]":1}');
  assert.equal(kivrane.flatten(), '{"$":1}');
  kivrane.unflatten(flat);
  assert.equal(kivrane.format('minify'), '{"a":{"x":[],"y":{}},"$":1}');
});

test('CSV typed as JSON literals', () => {
  kivrane.fromCsv('zip,n\n02134,1.0\n', { jsonTypes: true });
  assert.equal(kivrane.format('minify'), '[{"zip":"02134","n":1.0}]');
});

test('CSV with another delimiter, both ways', () => {
  const doc = '[{"a":1,"b":"x;y","c":"t\\tu","d":"q\\"r"}]';
  for (const [delimiter, table] of [[';', 'a;b;c;d\n1;"x;y";t\tu;"q""r"\n'],
    ['\t', 'a\tb\tc\td\n1\tx;y\t"t\tu"\t"q""r"\n'], ['|', 'a|b|c|d\n1|x;y|t\tu|"q""r"\n']]) {
    kivrane.parse(doc);
    assert.equal(kivrane.toCsv('$', { delimiter }), table);
    kivrane.fromCsv(table, { jsonTypes: true, delimiter });
    assert.equal(kivrane.format('minify'), doc);
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kivrane-csv-'));
    try {
      const file = path.join(tmp, 't.csv');
      assert.equal(kivrane.writeCsv(file, '$', { delimiter }), 1);
      kivrane.readCsv(file, { jsonTypes: true, delimiter });
      assert.equal(kivrane.format('minify'), doc);
    } finally {
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  }
  for (const bad of [';;', '', '\u00e9', '\0']) assert.throws(() => kivrane.toCsv('$', { delimiter: bad }), RangeError);
  assert.throws(() => kivrane.toCsv('$', { delimiter: 59 }), TypeError);
  for (const bad of ['"', '\n', 'x', '7']) {
    assert.throws(() => kivrane.fromCsv('a\n1\n', { delimiter: bad }),
      { libraryCode: 'KIVRANE_ERR_ARGUMENT', message: /^bad delimiter: byte 0x/ });
  }
  assert.equal(kivrane.format('minify'), doc); // the document stays
});

test('read styles take in more than JSON', () => {
  kivrane.parse("{a:1, // note\n b:'x',}", 'json5');
  assert.equal(kivrane.format('minify'), '{"a":1,"b":"x"}');
  assert.throws(() => kivrane.parse('[1]', 'yaml'),
    { name: 'KivraneError', message: 'unknown read style word: yaml (use bom|comments|json5)' });
});

test('pointers name values and paths', () => {
  kivrane.parse('{"a/b":[1,{"0":"x"}]}');
  assert.equal(kivrane.pointerGet('/a~1b/1/0'), '"x"');
  assert.equal(kivrane.pointerPath('/a~1b/1/0'), '$.a/b[1].0');
  assert.throws(() => kivrane.pointerGet('/a~1b/2'), { name: 'KivraneError', message: 'pointer /a~1b/2 not found' });
});

test('patches apply whole or not at all', () => {
  kivrane.parse('{"a":{"b":1},"c":[1,2]}');
  kivrane.patch([{ op: 'add', path: '/c/-', value: 3 }, { op: 'move', from: '/a/b', path: '/d' }]);
  kivrane.patch('[{"op":"test","path":"/d","value":1.0}]');
  assert.equal(kivrane.format('minify'), '{"a":{},"c":[1,2,3],"d":1}');
  assert.throws(() => kivrane.patch([{ op: 'remove', path: '/c/0' }, { op: 'remove', path: '/a/b' }]),
    { name: 'KivraneError', message: 'patch operation 1 (remove): path /a/b not found' });
  assert.equal(kivrane.format('minify'), '{"a":{},"c":[1,2,3],"d":1}');
  const p = kivrane.diffPatch('{"a":{},"c":[1],"d":"one"}');
  assert.deepEqual(JSON.parse(p), [{ op: 'remove', path: '/c/1' }, { op: 'remove', path: '/c/1' },
    { op: 'replace', path: '/d', value: 'one' }]);
  kivrane.patch(p);
  assert.equal(kivrane.format('minify'), '{"a":{},"c":[1],"d":"one"}');
  kivrane.mergePatch({ a: null, c: [null], e: { f: null } });
  assert.equal(kivrane.format('minify'), '{"c":[null],"d":"one","e":{}}');
});

test('failures throw KivraneError with the library message and change nothing', () => {
  const cases = [
    [() => kivrane.parse('{'), 'parse error: unexpected end of data (line 1 col 2)'],
    [() => kivrane.parseFile('/nonexistent/x.json'), 'cannot open file: /nonexistent/x.json'],
    [() => kivrane.get('$.missing'), 'path not found: $.missing'],
    [() => kivrane.get('a'), "path must start with '$': a"],
    [() => kivrane.set('$.a', 'abc'), 'value: unexpected character, expected a JSON value'],
    [() => kivrane.delete('$'), "cannot delete root '$'"],
    [() => kivrane.format('PRETTY'), 'unknown format mode: PRETTY (use pretty|minify|sorted)'],
    [() => kivrane.search('a', 'Key'), 'unknown search mode: Key (use key|value|both)'],
    [() => kivrane.query(''), 'empty query'],
    [() => kivrane.toCsv(), 'path $ is not an array'],
    [() => kivrane.fromCsv('a,b\n'), 'csv has no data rows'],
    [() => kivrane.diff('{'), 'diff target: unexpected end of data'],
  ];
  for (const [fn, message] of cases) {
    assert.throws(fn, (e) => {
      assert.ok(e instanceof kivrane.KivraneError, message);
      assert.equal(e.name, 'KivraneError');
      assert.ok(e.message.startsWith(message), `${e.message} / ${message}`);
      assert.equal(kivrane.lastError(), e.message);
      return true;
    });
  }
  assert.throws(() => kivrane.parse('{"a":\n  [1,]}'), { line: 2, column: 5 });
  assert.equal(kivrane.format('minify'), DOC);
});

test('texts the library cannot take are refused before it sees them', () => {
  for (const [fn, message] of [
    [() => kivrane.set('$.a', '"x\0y"'), 'kivrane: value holds a NUL character'],
    [() => kivrane.get('$.\ud800'), 'kivrane: path holds a lone surrogate (not UTF-8)'],
    [() => kivrane.get(3), 'kivrane: path must be a string, not number'],
  ]) {
    assert.throws(fn, { name: 'TypeError', message });
  }
  assert.equal(kivrane.format('minify'), DOC);
});

test('analyses give rows', () => {
  const report = kivrane.validate('{"a":1,"a":2}');
  assert.deepEqual(report.map((e) => e.ok), [true, true, true, false, true, true]);
  assert.equal(kivrane.lastError(), 'duplicate key: a');
  assert.deepEqual(kivrane.diff('{"b":{"y":3,"x":1},"c":true}'), [
    { path: '$.b.y', type: 'changed', a: '2', b: '3' },
    { path: '$.a', type: 'removed', a: '[1,"two",null]', b: '' },
    { path: '$.c', type: 'added', a: '', b: 'true' },
  ]);
  kivrane.merge('{"a":null,"b":{"z":0}}');
  assert.equal(kivrane.format('minify'), '{"b":{"y":2,"x":1,"z":0},"a":null}');
  kivrane.parse('{"ann":"anna","x":[{"banner":1}]}');
  assert.deepEqual(kivrane.search('ann'), [
    { path: '$.ann', key: 'ann', value: '"anna"' },
    { path: '$.ann', key: '', value: 'anna' },
    { path: '$.x[0].banner', key: 'banner', value: '1' },
  ]);
  assert.equal(kivrane.flatten(), '{"ann":"anna","x[0].banner":1}');
  kivrane.parse('{"rows":[{"n":1,"s":"a,b"}],"none":[]}');
  assert.equal(kivrane.toCsv('$.rows'), 'n,s\n1,"a,b"\n');
  assert.equal(kivrane.toCsv('$.none'), '');
  kivrane.fromCsv('n\n1\n');
  assert.equal(kivrane.format('minify'), '[{"n":1}]');
});

test('jsonpath gives normalized paths and JavaScript values', () => {
  kivrane.parse('{"a":[{"b":"x"},{"b":2.5,"c":[true,null]}],"d e":{"\'":1}}');
  assert.deepEqual(kivrane.jsonpath('$.a[?@.b > 1]'), [{ path: "$['a'][1]", value: { b: 2.5, c: [true, null] } }]);
  assert.deepEqual(kivrane.jsonpath('$..*[?@ == 1]'), [{ path: "$['d e']['\\'']", value: 1 }]);
  assert.deepEqual([...kivrane.iterJsonpath('$.a[::-1].b')].map((n) => n.value), [2.5, 'x']);
  assert.deepEqual(kivrane.jsonpath('$.nothing'), []);
  assert.throws(() => kivrane.jsonpath('$[01]'), { message: 'jsonpath: leading zero in an integer at offset 2' });
  assert.throws(() => kivrane.jsonpath('$[?count(1) > 0]'), { message: 'jsonpath: count() takes a query at offset 9' });
});

test('query values come whole at any size and depth', () => {
  const long = 'x'.repeat(20000);
  const deep = '['.repeat(5000) + ']'.repeat(5000);
  kivrane.parse(`{"a":["${long}",{"q":"a,\\"]"},${deep}]}`);
  assert.deepEqual(kivrane.query('$.a[]'), [
    { path: '$.a[0]', value: `"${long}"` },
    { path: '$.a[1]', value: '{"q":"a,\\"]"}' },
    { path: '$.a[2]', value: deep },
  ]);
  assert.deepEqual(kivrane.query('$.nothing'), []);
});

test('lists hold every row whole, and every path reads back', () => {
  const many = Object.fromEntries(Array.from({ length: 12000 }, (_, i) => [`k${i}`, 'v']));
  kivrane.parse(JSON.stringify(many));
  assert.equal(kivrane.search('k', 'key').length, 12000);
  assert.equal(kivrane.diff('{}').length, 12000);
  assert.deepEqual(JSON.parse(kivrane.flatten()), many);
  assert.equal(Array.from(kivrane.iterFlatten()).length, 12000);
  kivrane.parse(`[${Array(5000).fill(1).join(',')}]`);
  assert.equal(kivrane.query('$[]').length, 5000);
  assert.deepEqual(kivrane.queryValues('$[]'), Array(5000).fill(1));
  const longKey = 'k'.repeat(5000);
  const longValue = 'v'.repeat(5000);
  kivrane.parse(JSON.stringify({ [longKey]: [longValue] }));
  assert.deepEqual(kivrane.search('k', 'key'), [{ path: `$.${longKey}`, key: longKey, value: `["${longValue}"]` }]);
  assert.deepEqual(kivrane.search('v', 'value'), [{ path: `$.${longKey}[0]`, key: '', value: longValue }]);
  assert.deepEqual(kivrane.diff('{}'), [{ path: `$.${longKey}`, type: 'removed', a: `["${longValue}"]`, b: '' }]);
  // Keys beyond 511 bytes, plain and quoted, read back through get().
  const dotted = 'a.b'.repeat(300);
  kivrane.parse(JSON.stringify({ [longKey]: [longValue], [dotted]: { [longKey]: true } }));
  const longRows = [...kivrane.iterFlatten(), ...kivrane.search('k', 'key')];
  assert.equal(longRows.length, 4);
  for (const { path: p, value } of longRows) {
    assert.equal(kivrane.get(p), value);
    assert.deepEqual(kivrane.getValue(p), JSON.parse(value));
  }
  assert.equal(kivrane.get(`$["${dotted}"].${longKey}`), 'true');
  const doc = { 'a.b': { 'c[0]': [{ 'say "hi"': 'x' }] }, '': 1, 'caf\u00e9': null };
  kivrane.parse(JSON.stringify(doc));
  const found = [...kivrane.iterFlatten(), ...kivrane.query('$[]'), ...kivrane.diff('{}').map((d) => ({ path: d.path, value: d.a }))];
  assert.equal(found.length, 9);
  for (const { path: p, value } of found) assert.equal(kivrane.get(p), value);
  assert.deepEqual(kivrane.diff(JSON.stringify({ ...doc, n: null })), [{ path: '$.n', type: 'added', a: '', b: 'null' }]);
  // A generator's rows are made at the call; other calls may come between them.
  kivrane.parse(DOC);
  const results = kivrane.iterQuery('$.a[]');
  kivrane.parse('[]');
  assert.deepEqual(results.next().value, { path: '$.a[0]', value: '1' });
  assert.deepEqual(kivrane.query('$[]'), []);
  assert.deepEqual(Array.from(results).map((r) => r.value), ['"two"', 'null']);
  assert.throws(() => kivrane.iterQuery('$.a b'), kivrane.KivraneError);
});

function runNode(script, env, flags = []) {
  return spawnSync(process.execPath, [...flags, '-e', script], { env, encoding: 'utf8', timeout: 60000 });
}

test('the library is found as documented', () => {
  const env = { ...process.env };
  delete env.KIVRANE_LIBRARY;
  const pkg = path.join(__dirname, '..');
  const show = `const k = require(${JSON.stringify(pkg)}); k.parse('[1]'); console.log(k.libraryFile, k.rootType())`;
  const missing = runNode(show, { ...env, KIVRANE_LIBRARY: '/nonexistent/libkivrane.so' });
  assert.notEqual(missing.status, 0);
  assert.match(missing.stderr, /kivrane: cannot load KIVRANE_LIBRARY=\/nonexistent\/libkivrane\.so/);
  const built = path.join(ROOT, 'build', 'libkivrane.so');
  if (fs.existsSync(built)) {
    const found = runNode(show, env);
    assert.equal(found.stdout, `${built} array\n`, found.stderr);
  }
  if (process.env.KIVRANE_LIBRARY) {
    // A copy of the package with the library beside it.
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kivrane-node-'));
    try {
      for (const f of ['index.js', 'package.json']) fs.copyFileSync(path.join(pkg, f), path.join(tmp, f));
      fs.symlinkSync(path.join(pkg, 'node_modules'), path.join(tmp, 'node_modules'));
      fs.copyFileSync(process.env.KIVRANE_LIBRARY, path.join(tmp, 'libkivrane.so'));
      const beside = runNode(show.replace(JSON.stringify(pkg), JSON.stringify(tmp)), env);
      assert.equal(beside.stdout, `${path.join(tmp, 'libkivrane.so')} array\n`, beside.stderr);
    } finally {
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  }
});

test('a worker uses Documents of its own; the module\'s document is the main thread\'s', () => {
  const pkg = JSON.stringify(path.join(__dirname, '..'));
  const worker = `const k = require(${pkg}); const { parentPort } = require('worker_threads');
    const out = [];
    for (let i = 0; i < 3; i++) {
      const d = new k.Document();
      d.parse(JSON.stringify({ w: [i, 'x' + i] }));
      out.push(d.query('$.w[]').map((r) => r.value), d.search('x', 'value').map((h) => h.value));
      if (i < 2) d.close();
    }
    try { k.get('$'); } catch (e) { out.push(e.message); }
    parentPort.postMessage(out);`;
  const r = runNode(`const { Worker } = require('worker_threads'); const k = require(${pkg});
    k.parse('{"main":1}');
    const w = new Worker(${JSON.stringify(worker)}, { eval: true });
    w.on('message', (m) => console.log(JSON.stringify([m, k.format('minify')])));
    w.on('error', (e) => console.log('error', e.message));`, process.env);
  assert.deepEqual(JSON.parse(r.stdout), [[
    ['0', '"x0"'], ['x0'], ['1', '"x1"'], ['x1'], ['2', '"x2"'], ['x2'],
    "kivrane: the module's functions work on the main thread only; use new Document() in a worker"],
  '{"main":1}'], r.stderr);
});

test('the version is the library version, and the package the same number', () => {
  assert.match(kivrane.version, /^\d+\.\d+\.\d+$/);
  const declared = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'package.json'), 'utf8')).version;
  assert.equal(declared, kivrane.version);
});

test('replace and append edit arrays', () => {
  const cases = [
    [kivrane.replace, '$.a[0]', 5, { a: [5, 2] }],
    [kivrane.replace, '$.a[1]', '"x"', { a: [1, 'x'] }],
    [kivrane.append, '$.a', [3], { a: [1, 2, [3]] }],
    [kivrane.set, '$.a[0]', 0, { a: [0, 1, 2] }],
  ];
  for (const [call, p, value, want] of cases) {
    kivrane.parse('{"a":[1,2]}');
    call(p, value);
    assert.deepEqual(kivrane.getValue('$'), want, `${call.name} ${p}`);
  }
  kivrane.parse('{"a":[1,2]}');
  assert.throws(() => kivrane.replace('$.a[2]', 1), { message: 'path $.a[2]: array index 2 out of range (size 2)' });
  assert.throws(() => kivrane.append('$.a[0]', 1), { name: 'KivraneError', message: 'path $.a[0]: not an array' });
  assert.deepEqual(kivrane.getValue('$'), { a: [1, 2] });
});

test('plain text in and out, and unload', () => {
  for (const text of ['O"Brien \\', 'caf\u00e9 \u{1f600}', '', 'a\nb', '[1,2]']) {
    kivrane.setText('$.t', text);
    assert.equal(kivrane.getText('$.t'), text);
    assert.equal(kivrane.getValue('$.t'), text);
  }
  assert.equal(kivrane.getText('$.b'), '{"y":2,"x":1}');
  kivrane.setValue('$.nul', 'x\0y');
  assert.throws(() => kivrane.getText('$.nul'), { name: 'KivraneError', message: 'path $.nul: string holds a NUL character' });
  assert.throws(() => kivrane.getText('$.none'), { message: 'path not found: $.none' });
  kivrane.unload();
  assert.throws(() => kivrane.get('$'), { name: 'KivraneError', message: 'no document loaded' });
  kivrane.unload();
});

test('CSV has every column and goes to a file', () => {
  const row = Object.fromEntries(Array.from({ length: 300 }, (_, i) => [`c${String(i).padStart(3, '0')}`, i]));
  kivrane.parse(JSON.stringify([row, { c000: 'x'.repeat(1000) }]));
  const [header, first, second] = kivrane.toCsv().split('\n');
  assert.equal(header.split(',').length, 300);
  assert.equal(first.split(',')[299], '299');
  assert.equal(second, 'x'.repeat(1000) + ','.repeat(299));
  kivrane.parse('[{"n":1.5,"s":" a "},{"n":34.99,"t":[1,"q"]},{"s":null}]');
  const capped = cappedCsv();
  const long = { shortestReals: false };
  assert.equal(kivrane.toCsv('$', long), capped);
  assert.equal(kivrane.toCsv().split('\n')[2], '34.99,,"[1,""q""]"');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kivrane-csv-'));
  try {
    const file = path.join(tmp, 'out.csv');
    assert.equal(kivrane.writeCsv(file, '$', long), 3);
    assert.equal(fs.readFileSync(file, 'utf8'), capped);
    const fd = fs.openSync(file, 'a');
    assert.equal(kivrane.writeCsv(fd, '$', long), 3);
    fs.closeSync(fd);
    assert.equal(fs.readFileSync(file, 'utf8'), capped + capped);
    assert.throws(() => kivrane.writeCsv(path.join(tmp, 'no', 'x.csv')), { code: 'ENOENT' });
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

test('CSV reals come in their shortest form, as the tool writes them', () => {
  kivrane.parse('[{"r":34.99},{"r":3.0},{"r":1e21},{"r":0.1},{"r":-2.5e-8},{"r":12}]');
  const shortest = 'r\n34.99\n3.0\n1e21\n0.1\n-2.5e-8\n12\n';
  assert.equal(kivrane.toCsv(), shortest);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kivrane-csv-'));
  try {
    assert.equal(kivrane.writeCsv(path.join(tmp, 'r.csv')), 6);
    assert.equal(fs.readFileSync(path.join(tmp, 'r.csv'), 'utf8'), shortest);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  assert.match(kivrane.toCsv('$', { shortestReals: false }), /34\.990000000000002/);
});

test('values past the output ceiling come whole', () => {
  // Past json_get's 64 MiB: a string with escapes and text beyond ASCII, and
  // a container holding it; a small value beside them still comes through
  // the library's own buffer.
  const big = 'x'.repeat(65 << 20) + '"\\\u00e9\n';
  kivrane.parse(JSON.stringify([big, { n: [1.5, big] }, 7]));
  const cases = [
    [kivrane.getText, '$[0]', big],
    [kivrane.getValue, '$[0]', big],
    [kivrane.getValue, '$[1].n', [1.5, big]],
    [kivrane.getText, '$[1]', JSON.stringify({ n: [1.5, big] })],
    [kivrane.getValue, '$[2]', 7],
    [kivrane.getText, '$[2]', '7'],
  ];
  for (const [fn, p, expected] of cases) assert.deepEqual(fn(p), expected, `${fn.name} ${p}`);
  assert.throws(() => kivrane.getValue('$[3]'), { message: 'path not found: $[3]', code: 'KIVRANE_ERR_NOT_FOUND' });
});

test('errors carry the system error name for files, the library\'s code name otherwise', () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kivrane-code-'));
  try {
    const locked = path.join(tmp, 'locked.json');
    fs.writeFileSync(locked, '[1]', { mode: 0o000 });
    const readable = (() => { try { fs.closeSync(fs.openSync(locked, 'r')); return true; } catch (e) { return false; } })();
    const cases = [
      [() => kivrane.parseFile(path.join(tmp, 'none.json')), 'ENOENT', path.join(tmp, 'none.json')],
      [() => kivrane.parseFile(tmp), 'EISDIR', tmp],
      [() => kivrane.parseFile(path.join(locked, 'x')), 'ENOTDIR', path.join(locked, 'x')],
      [() => kivrane.save(path.join(tmp, 'no', 'x.json')), 'ENOENT', path.join(tmp, 'no', 'x.json')],
      [() => kivrane.readCsv(path.join(tmp, 'none.csv')), 'ENOENT', path.join(tmp, 'none.csv')],
      // "bad file descriptor: N" names no system error
      [() => kivrane.write(1 << 20), 'KIVRANE_ERR_ARGUMENT', undefined],
      [() => kivrane.get('$.missing'), 'KIVRANE_ERR_NOT_FOUND', undefined],
      [() => kivrane.delete('$.a[7]'), 'KIVRANE_ERR_NOT_FOUND', undefined],
      [() => kivrane.parse('{'), 'KIVRANE_ERR_PARSE', undefined],
      [() => kivrane.diff('['), 'KIVRANE_ERR_PARSE', undefined],
      [() => kivrane.fromCsv('a\n'), 'KIVRANE_ERR_PARSE', undefined],
      [() => kivrane.query('$[?'), 'KIVRANE_ERR_ARGUMENT', undefined],
      [() => kivrane.iterSearch(''), 'KIVRANE_ERR_ARGUMENT', undefined],
      [() => kivrane.format('X'), 'KIVRANE_ERR_ARGUMENT', undefined],
      [() => kivrane.set('$.b.y.z', 1), 'KIVRANE_ERR_TYPE', undefined],
      [() => kivrane.toCsv('$.b'), 'KIVRANE_ERR_TYPE', undefined],
      [() => { kivrane.unload(); kivrane.get('$'); }, 'KIVRANE_ERR_NO_DOCUMENT', undefined],
      [() => { kivrane.unload(); kivrane.rootType(); }, 'KIVRANE_ERR_NO_DOCUMENT', undefined],
      [() => { kivrane.unload(); kivrane.iterFlatten(); }, 'KIVRANE_ERR_NO_DOCUMENT', undefined],
      [() => kivrane.pointerGet('/zz'), 'KIVRANE_ERR_NOT_FOUND', undefined],
      [() => kivrane.pointerGet('a'), 'KIVRANE_ERR_ARGUMENT', undefined],
      [() => kivrane.patch('[{"op":"remove","path":"/zz"}]'), 'KIVRANE_ERR_NOT_FOUND', undefined],
      [() => kivrane.patch('{}'), 'KIVRANE_ERR_TYPE', undefined],
      [() => kivrane.mergePatch('{'), 'KIVRANE_ERR_PARSE', undefined],
      [() => kivrane.diffPatch('['), 'KIVRANE_ERR_PARSE', undefined],
      [() => kivrane.unflatten('[1]'), 'KIVRANE_ERR_TYPE', undefined],
      [() => kivrane.jsonpath('$['), 'KIVRANE_ERR_ARGUMENT', undefined],
      [() => kivrane.iterJsonpath('$['), 'KIVRANE_ERR_ARGUMENT', undefined],
      [() => kivrane.parse('[1]', 'yaml'), 'KIVRANE_ERR_ARGUMENT', undefined],
      [() => { kivrane.unload(); kivrane.jsonpath('$'); }, 'KIVRANE_ERR_NO_DOCUMENT', undefined],
    ];
    if (!readable) cases.push([() => kivrane.parseFile(locked), 'EACCES', locked]); // root reads it anyway
    for (const [fn, code, where] of cases) {
      kivrane.parse(DOC);
      assert.throws(fn, (e) => {
        assert.ok(e instanceof kivrane.KivraneError, e.message);
        assert.equal(e.code, code, e.message);
        assert.equal(e.libraryCode, code.startsWith('KIVRANE_') ? code : 'KIVRANE_ERR_IO', e.message);
        assert.equal(e.path, where, e.message);
        return true;
      });
    }
    // A full device: the reason of "write failed: REASON" is the system's.
    if (fs.existsSync('/dev/full')) {
      kivrane.parse(JSON.stringify(['x'.repeat(1 << 20)]));
      assert.throws(() => kivrane.write('/dev/full'), { code: 'ENOSPC', message: 'write failed: No space left on device' });
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

test('named ES module exports beside the CommonJS default', () => {
  const script = [
    "import { parse, getValue, delete as del, version, KivraneError } from 'kivrane';",
    "import kivrane from 'kivrane';",
    "import { createRequire } from 'node:module';",
    "const required = createRequire(import.meta.url)('kivrane');",
    "parse('{\"a\":1,\"b\":[2]}'); del('$.a');",
    "let code; try { kivrane.get('$.a'); } catch (e) { code = e instanceof KivraneError && e.code; }",
    "console.log(JSON.stringify([getValue(), version === kivrane.version, kivrane === required, kivrane.getValue === getValue, code]));",
  ].join('\n');
  // From the package's own folder 'kivrane' names the package itself, through its exports map.
  const p = spawnSync(process.execPath, ['--input-type=module', '-e', script],
    { cwd: path.join(__dirname, '..'), encoding: 'utf8' });
  assert.equal(p.status, 0, p.stderr);
  assert.deepEqual(JSON.parse(p.stdout), [{ b: [2] }, true, true, true, 'KIVRANE_ERR_NOT_FOUND']);
  // Every name of the CommonJS package is a named export, and no other.
  const names = spawnSync(process.execPath, ['--input-type=module', '-e',
    "import * as k from 'kivrane'; console.log(JSON.stringify(Object.keys(k).sort()));"],
  { cwd: path.join(__dirname, '..'), encoding: 'utf8' });
  assert.equal(names.status, 0, names.stderr);
  assert.deepEqual(JSON.parse(names.stdout), ['default', ...Object.keys(kivrane)].sort());
});

test('CSV import keeps every column and field whole', () => {
  const header = Array.from({ length: 300 }, (_, i) => `c${String(i).padStart(3, '0')}`).join(',');
  kivrane.fromCsv(`${header}\n${Array.from({ length: 299 }, (_, i) => i).join(',')},${'y'.repeat(1000)}\n`);
  const row = kivrane.getValue('$[0]');
  assert.deepEqual([Object.keys(row).length, row.c298, row.c299], [300, 298, 'y'.repeat(1000)]);
  for (const [text, options, want] of [
    ['id,zip\n1,02134\n', {}, [{ id: 1, zip: 2134 }]],
    ['id,zip\n1,02134\n', { strings: true }, [{ id: '1', zip: '02134' }]],
    ['id,id\n1,2\n', { renameDuplicates: true }, [{ id: 1, id_2: 2 }]],
  ]) {
    kivrane.fromCsv(text, options);
    assert.deepEqual(kivrane.getValue(), want);
  }
  assert.throws(() => kivrane.fromCsv('a,b\n1,2,3\n'), { name: 'KivraneError', message: 'csv line 2: 3 fields where the header has 2' });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kivrane-csv-'));
  try {
    const file = path.join(tmp, 't.csv');
    fs.writeFileSync(file, 'n,s\n1,a\n');
    kivrane.readCsv(file);
    assert.deepEqual(kivrane.getValue(), [{ n: 1, s: 'a' }]);
    const fd = fs.openSync(file, 'r');
    kivrane.readCsv(fd, { strings: true });
    fs.closeSync(fd);
    assert.deepEqual(kivrane.getValue(), [{ n: '1', s: 'a' }]);
    assert.throws(() => kivrane.readCsv(path.join(tmp, 'none.csv')), { message: /^cannot open file: / });
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

// The capped export, straight from the library, to hold the uncapped one to.
function cappedCsv() {
  const koffi = require('koffi');
  return koffi.load(kivrane.libraryFile).func('const char *json_to_csv(const char *path)')('$');
}

test('a descriptor that is no integer within a C int is refused, not cut to another', () => {
  const calls = {
    parseFd: (fd) => kivrane.parseFd(fd),
    validateFd: (fd) => kivrane.validateFd(fd),
    write: (fd) => kivrane.write(fd),
    writeValue: (fd) => kivrane.writeValue(fd, '$'),
    writeCsv: (fd) => kivrane.writeCsv(fd, '$.a'),
    readCsv: (fd) => kivrane.readCsv(fd),
  };
  // Each would reach a descriptor open here (1.9 is 1, 2 ** 32 + 1 is 1).
  for (const fd of [1.9, 0.5, -0.5, 2 ** 32 + 1, 2 ** 32 + 3, 2 ** 31, -(2 ** 31) - 1, NaN, Infinity]) {
    for (const [name, call] of Object.entries(calls)) {
      assert.throws(() => call(fd), { name: 'RangeError', message: `kivrane: descriptor ${fd} is not an integer within the range of a C int` },
        `${name}(${fd})`);
    }
  }
  // The others take a string as a file name.
  for (const call of [calls.parseFd, calls.validateFd]) {
    assert.throws(() => call('1'), { name: 'TypeError', message: 'kivrane: a descriptor must be a number, not string' });
  }
  assert.equal(kivrane.format('minify'), DOC);
  // The ends of the range reach the library, which names the fault.
  for (const fd of [2 ** 31 - 1, -(2 ** 31)]) {
    assert.throws(() => kivrane.write(fd), { name: 'KivraneError', message: `bad file descriptor: ${fd}` });
  }
});

test('iterators dropped unfinished give their descriptors back, and no call leaves a folder', () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kivrane-node-tmp-'));
  try {
    const script = `
      const k = require(${JSON.stringify(path.join(__dirname, '..'))});
      const fs = require('fs');
      const small = '{"a":[1,2,3]}';
      // The rows of this one pass 1 MiB: they stay in their file, read as they go.
      const large = JSON.stringify({ a: Array(12000).fill('x'.repeat(80)) });
      const count = () => fs.readdirSync('/proc/self/fd').length;
      const makers = {
        iterQuery: [500, small, () => k.iterQuery('$.a[]')], iterSearch: [500, small, () => k.iterSearch('a', 'key')],
        iterDiff: [500, small, () => k.iterDiff('{"a":[]}')], iterFlatten: [500, small, () => k.iterFlatten()],
        'iterQuery of a large result': [40, large, () => k.iterQuery('$.a[]')],
      };
      const starts = {
        'not started': () => {}, 'read once': (it) => it.next(), 'returned first': (it) => it.return(),
        'returned after a row': (it) => { it.next(); it.return(); },
        'thrown into first': (it) => { try { it.throw(new Error('stop')); } catch (e) {} },
        'broken out of': (it) => { for (const r of it) break; },
      };
      const fds0 = count();
      (async () => {
        const left = {};
        for (const [how, start] of Object.entries(starts)) {
          for (const [name, [times, doc, make]] of Object.entries(makers)) {
            k.parse(doc);
            const before = count();
            for (let i = 0; i < times; i++) start(make());
            for (let i = 0; i < 4; i++) { gc(); await new Promise((r) => setTimeout(r, 5)); }
            left[how + ' ' + name] = count() - before;
          }
        }
        // Out of descriptors: the calls fail, and leave nothing behind them.
        const held = [];
        let failed = [];
        try { for (;;) held.push(fs.openSync('/dev/null', 'r')); } catch (e) { failed.push(e.code); }
        for (const call of [() => k.query('$.a[]'), () => k.toCsv('$'), () => k.fromCsv('a\\n1\\n'), () => k.flatten()]) {
          try { call(); failed.push('no error'); } catch (e) { failed.push(e.code); }
        }
        held.forEach((fd) => fs.closeSync(fd));
        let n = 0;
        for (const r of k.iterQuery('$.a[]')) n++;
        k.parse(small);
        console.log(JSON.stringify({ left, failed, rows: k.query('$.a[]').length, big: n, after: count() - fds0 }));
      })();`;
    const r = spawnSync('sh', ['-c', 'ulimit -n 256 && exec "$0" --expose-gc -e "$1"', process.execPath, script],
      { env: { ...process.env, TMPDIR: tmp }, encoding: 'utf8', timeout: 120000 });
    assert.equal(r.status, 0, r.stderr);
    const got = JSON.parse(r.stdout);
    for (const [what, n] of Object.entries(got.left)) assert.equal(n, 0, what);
    // Rows come through the callback and need no descriptor; the others fail.
    assert.deepEqual(got.failed, ['EMFILE', 'no error', 'EMFILE', 'EMFILE', 'EMFILE']);
    assert.equal(got.rows, 3);
    assert.equal(got.big, 12000);
    assert.equal(got.after, 0);
    assert.deepEqual(fs.readdirSync(tmp), []);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

// Documents whose rows test the row callback: keys that need quoting in a
// path, NUL and escapes in keys and strings, a long key, nesting, no rows.
const ROW_DOCS = [
  DOC,
  '{"a b":{"q\\"u":"x\\u0000y","":[{}, []]},"k\\u0000ey":"nul\\u0000x","\\u00e9\\n":"\\u20ac\\t"}',
  JSON.stringify({ ['k'.repeat(5000)]: { xxx: ['v'.repeat(70000), { deep: [[[2.5, -0, true, null]]] }] } }),
  '"just a string x"',
  '[]',
];
const ROW_QUERIES = ['$', '$[]', '$[][]'];
const SEARCHES = ['key', 'value', 'both'].flatMap((mode) => ['x', '\u00e9', 'e'].map((p) => [mode, p]));
const TARGETS = ['{"a b":1}', '[1,[2]]', '"just a string"'];
const JSONPATHS = ['$', '$..*', "$..[?@ == 2.5 || @ == 'x']"];

/** A descriptor route's rows, each line read as JSON: today's rows, for the callback rows to equal. */
function routeRows(write) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'kivrane-rows-')), 'rows');
  const fd = fs.openSync(file, 'w+');
  try {
    kivrane.lastError(); // nothing
    write(fd);
    return fs.readFileSync(file, 'utf8').split('\n').filter((l) => l !== '').map((l) => JSON.parse(l));
  } finally {
    fs.closeSync(fd);
    fs.rmSync(path.dirname(file), { recursive: true });
  }
}

test('rows through the callback equal the descriptor routes, on the module and on Documents', () => {
  const native = require('koffi').load(kivrane.libraryFile);
  const fdRoute = {
    flatten: native.func('long long json_flatten_fd(int fd)'),
    query: native.func('long long json_query_fd(int fd, const char *query)'),
    search: native.func('long long json_search_fd(int fd, const char *mode, const char *pattern)'),
    diff: native.func('long long json_diff_fd(int fd, const char *text)'),
    jsonpath: native.func('long long json_jsonpath_fd(int fd, const char *expr)'),
  };
  const raw = (v) => JSON.stringify(v);
  for (const text of ROW_DOCS) {
    kivrane.parse(text);
    const want = { flatten: routeRows((fd) => fdRoute.flatten(fd)).map((r) => ({ path: r.path, value: raw(r.value) })) };
    for (const q of ROW_QUERIES) {
      want[`query ${q}`] = routeRows((fd) => fdRoute.query(fd, q)).map((r) => ({ path: r.path, value: raw(r.value) }));
    }
    for (const [mode, p] of SEARCHES) {
      want[`search ${mode} ${p}`] = routeRows((fd) => fdRoute.search(fd, mode, p))
        .map((r) => ({ path: r.path, key: r.key, value: r.key ? raw(r.value) : r.value }));
    }
    for (const t of TARGETS) {
      want[`diff ${t}`] = routeRows((fd) => fdRoute.diff(fd, t)).map((r) => ({
        path: r.path, type: r.type, a: r.type === 'added' ? '' : raw(r.a), b: r.type === 'removed' ? '' : raw(r.b),
      }));
    }
    for (const e of JSONPATHS) want[`jsonpath ${e}`] = routeRows((fd) => fdRoute.jsonpath(fd, e));
    const doc = new kivrane.Document();
    try {
      doc.parse(text);
      for (const who of [kivrane, doc]) {
        for (const iterate of [false, true]) {
          const got = { flatten: [...who.iterFlatten()] };
          for (const q of ROW_QUERIES) got[`query ${q}`] = iterate ? [...who.iterQuery(q)] : who.query(q);
          for (const [mode, p] of SEARCHES) {
            got[`search ${mode} ${p}`] = iterate ? [...who.iterSearch(p, mode)] : who.search(p, mode);
          }
          for (const t of TARGETS) got[`diff ${t}`] = iterate ? [...who.iterDiff(t)] : who.diff(t);
          for (const e of JSONPATHS) got[`jsonpath ${e}`] = iterate ? [...who.iterJsonpath(e)] : who.jsonpath(e);
          for (const name of Object.keys(want)) {
            assert.deepEqual(got[name], want[name], `${text.slice(0, 30)} ${name} document=${who === doc} iterate=${iterate}`);
          }
        }
        for (const q of ROW_QUERIES) {
          const values = want[`query ${q}`].map((r) => JSON.parse(r.value));
          assert.deepEqual(who.queryValues(q), values);
          assert.deepEqual(JSON.parse(who.queryRaw(q)), values);
        }
      }
    } finally {
      doc.close();
    }
  }
});

test('an iterator thrown into, returned or left unfinished leaves the document working', () => {
  kivrane.parse(JSON.stringify({ a: [0, 1, 2, 3] }));
  for (const how of ['throw', 'return', 'leave']) {
    const rows = kivrane.iterQuery('$.a[]');
    assert.equal(rows.next().value.value, '0');
    if (how === 'throw') assert.throws(() => rows.throw(new RangeError('stop')), RangeError);
    if (how === 'return') rows.return();
    assert.deepEqual([...rows].map((r) => r.value), how === 'leave' ? ['1', '2', '3'] : [], how);
    assert.deepEqual(kivrane.query('$.a[3]'), [{ path: '$.a[3]', value: '3' }]);
  }
});

test('two Documents and the module document interleave, each with its own error text', () => {
  kivrane.parse('{"m":0}');
  const one = new kivrane.Document();
  const two = new kivrane.Document();
  one.parse('{"one":[1,2]}');
  two.parse('{"two":"x"}');
  const rows = one.iterQuery('$.one[]');
  kivrane.set('$.m', 5);
  assert.throws(() => two.get('$.one'), { code: 'KIVRANE_ERR_NOT_FOUND' });
  assert.deepEqual([one.lastError(), two.lastError(), kivrane.lastError()], ['', 'path not found: $.one', '']);
  assert.equal(rows.next().value.value, '1');
  assert.deepEqual(two.search('x').map((h) => h.path), ['$.two']);
  assert.equal(rows.next().value.value, '2');
  assert.deepEqual([one.format('minify'), two.format('minify'), kivrane.format('minify')],
    ['{"one":[1,2]}', '{"two":"x"}', '{"m":5}']);
  one.close();
  one.close(); // again: nothing happens
  assert.throws(() => one.get('$'), /the document is closed/);
  assert.equal(two.get('$.two'), '"x"');
  two.close();
});

test('every module function is a method of a Document, the new calls too, on its own document', () => {
  const doc = new kivrane.Document();
  try {
    const skip = new Set(['KivraneError', 'Document', 'version', 'libraryFile']);
    for (const name of Object.keys(kivrane).filter((n) => !skip.has(n))) {
      assert.equal(typeof doc[name], 'function', name);
    }
    kivrane.parse('{"m":0}');
    doc.parse('{a:{b:1}, c:[1,2], // note\n}', 'json5');
    doc.patch([{ op: 'add', path: '/c/-', value: 3 }, { op: 'move', from: '/a/b', path: '/d' }]);
    assert.equal(doc.format('minify'), '{"a":{},"c":[1,2,3],"d":1}');
    assert.throws(() => doc.patch([{ op: 'remove', path: '/c/0' }, { op: 'remove', path: '/a/b' }]),
      { code: 'KIVRANE_ERR_NOT_FOUND', message: 'patch operation 1 (remove): path /a/b not found' });
    assert.deepEqual([doc.lastError() !== '', kivrane.lastError()], [true, '']);
    assert.deepEqual([doc.pointerGet('/c/2'), doc.pointerPath('/c/2')], ['3', '$.c[2]']);
    assert.deepEqual(doc.jsonpath('$.c[?@ > 1]'), [{ path: "$['c'][1]", value: 2 }, { path: "$['c'][2]", value: 3 }]);
    const nodes = doc.iterJsonpath('$.d');
    kivrane.parse('{"d":"module"}'); // another document's call between the nodes
    assert.deepEqual([...nodes], [{ path: "$['d']", value: 1 }]);
    doc.patch(doc.diffPatch('{"c":[],"e":{}}'));
    doc.mergePatch({ e: { f: null, g: [null] } });
    assert.equal(doc.format('minify'), '{"c":[],"e":{"g":[null]}}');
    const flat = doc.flatten({ keepEmpty: true });
    doc.fromCsv('zip\n02134\n', { jsonTypes: true });
    assert.deepEqual(doc.getValue(), [{ zip: '02134' }]);
    doc.unflatten(flat);
    assert.equal(doc.format('minify'), '{"c":[],"e":{"g":[null]}}');
    assert.throws(() => doc.parse('[1]', 'json5,yaml'),
      { code: 'KIVRANE_ERR_ARGUMENT', message: 'unknown read style word: yaml (use bom|comments|json5)' });
    assert.equal(doc.format('minify'), '{"c":[],"e":{"g":[null]}}');
    assert.equal(kivrane.format('minify'), '{"d":"module"}');
  } finally {
    doc.close();
  }
});

test('Documents dropped unclosed are freed when collected', () => {
  // 400 documents of 2 MiB each, made in rounds with a collection between
  // them: kept, they would hold 800 MiB (under the sanitizer, its quarantine
  // keeps up to 256 MiB of what was freed).
  const r = runNode(`const k = require(${JSON.stringify(path.join(__dirname, '..'))});
    const text = JSON.stringify({ big: 'x'.repeat(2 << 20) });
    const tick = () => new Promise((done) => setTimeout(done, 5));
    (async () => {
      const start = process.memoryUsage().rss;
      for (let round = 0; round < 20; round++) {
        for (let i = 0; i < 20; i++) new k.Document().parse(text);
        global.gc();
        await tick();
      }
      const grown = process.memoryUsage().rss - start;
      console.log(grown < 500 * 1024 * 1024 ? 'freed' : 'kept ' + grown);
    })();`, process.env, ['--expose-gc']);
  assert.equal(r.stdout.trim(), 'freed', r.stderr);
});
