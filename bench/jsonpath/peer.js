// SPDX-License-Identifier: MIT
// A Node.js JSONPath peer of bench/jsonpath.sh: reads DOC, runs EXPR with
// jsonpath-plus or jsonpath-rfc9535, prints each value minified on a line.
//
//   node peer.js plus|rfc9535 EXPR DOC
'use strict';
const fs = require('fs');
const [lib, expr, file] = process.argv.slice(2);
const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
let values;
if (lib === 'plus') {
  const { JSONPath } = require('jsonpath-plus');
  values = JSONPath({ path: expr, json: doc, wrap: true });
} else if (lib === 'rfc9535') {
  values = require('jsonpath-rfc9535').query(doc, expr);
} else {
  process.stderr.write(`peer: unknown library ${lib}\n`);
  process.exit(2);
}
const lines = values.map((v) => JSON.stringify(v));
fs.writeSync(1, lines.length ? lines.join('\n') + '\n' : '');
