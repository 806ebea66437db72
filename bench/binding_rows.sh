#!/bin/sh
# SPDX-License-Identifier: MIT
# Rows through each binding: 150,000 flatten leaves and 150,000 search hits
# (75,000 key hits and 75,000 value hits), the best of 5 runs of each, the
# document parsed once beforehand (warm: its pages and the binding loaded).
# Usage: bench/binding_rows.sh [BINDINGS_DIR] (default: this tree's bindings;
# another checkout's bindings/ compares its routes on the same library).
# KIVRANE_LIBRARY names the library (default build/libkivrane.so).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/bindings}
: "${KIVRANE_LIBRARY:=$root/build/libkivrane.so}"
export KIVRANE_LIBRARY

PYTHONPATH=$dir/python python3 - <<'PY'
import json, time, kivrane
def best(f):
    t = []
    for _ in range(5):
        a = time.perf_counter(); n = len(f()); t.append(time.perf_counter() - a)
    return n, min(t)
kivrane.parse(json.dumps({"items": [{"name": "n%d" % i, "tag": "x%d" % i, "v": i} for i in range(50000)]}))
print("python flatten: %d rows in %.3f s" % best(lambda: list(kivrane.iter_flatten())))
kivrane.parse(json.dumps({"items": [{"kx": "vx"} for i in range(75000)]}))
print("python search:  %d rows in %.3f s" % best(lambda: kivrane.search("x")))
PY

NODE_PATH=$dir/node/node_modules node -e '
const k = require(process.argv[1]);
function best(f) { let t = Infinity, n = 0; for (let i = 0; i < 5; i++) { const a = process.hrtime.bigint(); n = f().length; t = Math.min(t, Number(process.hrtime.bigint() - a) / 1e9); } return [n, t]; }
const items = []; for (let i = 0; i < 50000; i++) items.push({ name: "n" + i, tag: "x" + i, v: i });
k.parse(JSON.stringify({ items }));
let [n, t] = best(() => [...k.iterFlatten()]); console.log(`node flatten:   ${n} rows in ${t.toFixed(3)} s`);
k.parse(JSON.stringify({ items: Array.from({ length: 75000 }, () => ({ kx: "vx" })) }));
[n, t] = best(() => k.search("x")); console.log(`node search:    ${n} rows in ${t.toFixed(3)} s`);
' "$dir/node"

luajit - "$dir/lua" <<'LUA'
package.path = arg[1] .. "/?.lua;" .. package.path
local k = require("kivrane")
local function best(f)
  local t, n = math.huge, 0
  for _ = 1, 5 do local a = os.clock(); n = #f(); t = math.min(t, os.clock() - a) end
  return n, t
end
local parts = {}
for i = 0, 49999 do parts[#parts + 1] = string.format('{"name":"n%d","tag":"x%d","v":%d}', i, i, i) end
k.parse('{"items":[' .. table.concat(parts, ",") .. "]}")
print(string.format("lua flatten:    %d rows in %.3f s (CPU)", best(function()
  local out = {}; for r in k.iter_flatten() do out[#out + 1] = r end; return out end)))
parts = {}
for i = 1, 75000 do parts[i] = '{"kx":"vx"}' end
k.parse('{"items":[' .. table.concat(parts, ",") .. "]}")
print(string.format("lua search:     %d rows in %.3f s (CPU)", best(function() return k.search("x") end)))
LUA
