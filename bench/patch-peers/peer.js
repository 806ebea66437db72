// SPDX-License-Identifier: MIT
// npm's peer of the patch benchmark: node peer.js diff A B > PATCH, or
// node peer.js patch PATCH A > RESULT, files read and written whole.
'use strict';
const fs = require('fs');
const jsonpatch = require('fast-json-patch');

const [what, x, y] = process.argv.slice(2);
if (what === 'diff') {
  const a = JSON.parse(fs.readFileSync(x, 'utf8'));
  const b = JSON.parse(fs.readFileSync(y, 'utf8'));
  fs.writeFileSync(1, JSON.stringify(jsonpatch.compare(a, b)) + '\n');
} else {
  const ops = JSON.parse(fs.readFileSync(x, 'utf8'));
  const doc = JSON.parse(fs.readFileSync(y, 'utf8'));
  // Validated and applied on the document itself, as a one-shot tool would.
  const out = jsonpatch.applyPatch(doc, ops, true, true).newDocument;
  fs.writeFileSync(1, JSON.stringify(out) + '\n');
}
