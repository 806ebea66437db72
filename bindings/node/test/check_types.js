// SPDX-License-Identifier: MIT
// Compiles index.d.ts and a TypeScript host of it with tsc's default options
// (no tsconfig: the default target and libraries). Exits 77, a skip, when
// typescript is not installed (npm ci installs it from the lock file).
'use strict';
const path = require('path');

let ts;
try {
  ts = require('typescript');
} catch (e) {
  console.log('types: skipped: typescript is not installed (npm ci in bindings/node)');
  process.exit(77);
}
const here = path.join(__dirname, '..');
const files = [path.join(here, 'index.d.ts'), path.join(here, 'test', 'types-consumer.ts')];
// The host imports 'kivrane' by name: resolve it to this folder, as an
// installed package is found. Once with the defaults, once strict.
let failed = false;
for (const extra of [{}, { strict: true }]) {
  const options = { noEmit: true, baseUrl: here, paths: { kivrane: ['index.d.ts'] }, ...extra };
  const program = ts.createProgram(files, options);
  for (const d of ts.getPreEmitDiagnostics(program)) {
    const where = d.file ? `${path.relative(here, d.file.fileName)}(${d.file.getLineAndCharacterOfPosition(d.start).line + 1}): ` : '';
    console.error(`${extra.strict ? 'strict' : 'defaults'}: ${where}${ts.flattenDiagnosticMessageText(d.messageText, '\n')}`);
    failed = true;
  }
}
if (failed) process.exit(1);
console.log(`types: index.d.ts and a host of it compile under tsc ${ts.version}, with its defaults and strict`);
