-- SPDX-License-Identifier: MIT
-- The LuaJIT module against the library: texts in and out, every failure
-- raised with the library's message, every row whole, and the library
-- search. Run: luajit test_kivrane.lua (KIVRANE_LIBRARY names the library).
local here = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
package.path = here .. "/?.lua;" .. package.path
local kivrane = require("kivrane")

local DOC = '{"b":{"y":2,"x":1},"a":[1,"two",null]}'
local passed, failed = 0, 0

local function eq(got, want, what)
  if got ~= want then
    error(string.format("%s: got %q, want %q", what or "value", tostring(got), tostring(want)), 2)
  end
end

local function raises(fn, want_prefix, what)
  local ok, message = pcall(fn)
  if ok then error((what or want_prefix) .. ": did not raise", 2) end
  if type(message) ~= "string" or message:sub(1, #want_prefix) ~= want_prefix then
    error(string.format("%s: raised %q, want %q", what or want_prefix, tostring(message), want_prefix), 2)
  end
  return message
end

local function test(name, fn)
  kivrane.parse(DOC)
  local ok, err = pcall(fn)
  if ok then
    passed = passed + 1
  else
    failed = failed + 1
    io.stderr:write("FAIL ", name, ": ", tostring(err), "\n")
  end
end

test("reading and editing", function()
  eq(kivrane.root_type(), "object")
  eq(kivrane.get("$.a[1]"), '"two"')
  kivrane.set("$.b.z", '{"deep":[true]}')
  kivrane.delete("$.a")
  eq(kivrane.format("minify"), '{"b":{"y":2,"x":1,"z":{"deep":[true]}}}')
  eq(kivrane.format("sorted"), '{"b":{"x":1,"y":2,"z":{"deep":[true]}}}')
  eq(kivrane.format(), kivrane.format("pretty"))
  kivrane.parse_file(here .. "/../../examples/store.json")
  eq(kivrane.get("$.items[0].id"), "101")
  local ffi = require("ffi")
  local fd = ffi.C.open(here .. "/../../examples/store.json", 0)
  kivrane.parse("[]")
  kivrane.parse_fd(fd)
  ffi.C.close(fd)
  eq(kivrane.get("$.items[1].id"), "102")
  fd = ffi.C.open(here .. "/../../examples/store.json", 0)
  local ok, _, report = kivrane.validate_fd(fd)
  ffi.C.close(fd)
  assert(ok and report:find('"rule":"depth","ok":true'), report)
end)

test("numbers beyond 64 bits keep their digits", function()
  local big = '{"n":123456789012345678901,"m":[1e400,-99999999999999999999999]}'
  kivrane.parse(big)
  eq(kivrane.format("minify"), big)
  eq(kivrane.get("$.m[0]"), "1e400")
  kivrane.set("$.k", "18446744073709551616")
  eq(kivrane.get("$.k"), "18446744073709551616")
end)

test("texts are copied out before the next call", function()
  local first = kivrane.get("$.a")
  local pretty = kivrane.format("pretty")
  kivrane.get("$.b")
  eq(first, '[1,"two",null]')
  eq(pretty:sub(1, 11), '{\n    "b": ')
end)

test("flatten keeping empty containers, and back", function()
  kivrane.parse('{"a":{"x":[],"y":{}},"$":1}')
  local flat = kivrane.flatten(true)
  eq(flat, '{"a.x":[],"a.y":{},"[\\"$\\"]":1}')
  eq(kivrane.flatten(), '{"$":1}')
  kivrane.unflatten(flat)
  eq(kivrane.format("minify"), '{"a":{"x":[],"y":{}},"$":1}')
end)

test("CSV typed as JSON literals", function()
  kivrane.from_csv("zip,n\n02134,1.0\n", false, false, true)
  eq(kivrane.format("minify"), '[{"zip":"02134","n":1.0}]')
end)

test("CSV with another delimiter, both ways", function()
  local doc = '[{"a":1,"b":"x;y","c":"t\\tu","d":"q\\"r"}]'
  for _, case in ipairs({{";", 'a;b;c;d\n1;"x;y";t\tu;"q""r"\n'},
                         {"\t", 'a\tb\tc\td\n1\tx;y\t"t\tu"\t"q""r"\n'},
                         {"|", 'a|b|c|d\n1|x;y|t\tu|"q""r"\n'}}) do
    local delimiter, table_text = case[1], case[2]
    kivrane.parse(doc)
    eq(kivrane.to_csv("$", true, delimiter), table_text)
    kivrane.from_csv(table_text, false, false, true, delimiter)
    eq(kivrane.format("minify"), doc)
    local file = os.tmpname()
    eq(kivrane.write_csv(file, "$", true, delimiter), 1)
    kivrane.read_csv(file, false, false, true, delimiter)
    os.remove(file)
    eq(kivrane.format("minify"), doc)
  end
  for _, bad in ipairs({";;", "", "\195\169", "\0"}) do
    raises(function() kivrane.to_csv("$", true, bad) end, "kivrane: delimiter must be one ASCII character")
  end
  for _, bad in ipairs({'"', "\n", "x", "7"}) do
    raises(function() kivrane.from_csv("a\n1\n", false, false, false, bad) end,
           string.format("bad delimiter: byte 0x%02X (", bad:byte()))
  end
  eq(kivrane.format("minify"), doc) -- the document stays
end)

test("read styles take in more than JSON", function()
  kivrane.parse("{a:1, // note\n b:'x',}", "json5")
  eq(kivrane.format("minify"), '{"a":1,"b":"x"}')
  eq(raises(function() kivrane.parse("[1]", "yaml") end, "unknown"), "unknown read style word: yaml (use bom|comments|json5)")
end)

test("pointers name values and paths", function()
  kivrane.parse('{"a/b":[1,{"0":"x"}]}')
  eq(kivrane.pointer_get("/a~1b/1/0"), '"x"')
  eq(kivrane.pointer_path("/a~1b/1/0"), "$.a/b[1].0")
  eq(raises(function() kivrane.pointer_get("/a~1b/2") end, "pointer"), "pointer /a~1b/2 not found")
end)

test("patches apply whole or not at all", function()
  kivrane.parse('{"a":{"b":1},"c":[1,2]}')
  kivrane.patch('[{"op":"add","path":"/c/-","value":3},{"op":"move","from":"/a/b","path":"/d"}]')
  eq(kivrane.format("minify"), '{"a":{},"c":[1,2,3],"d":1}')
  eq(raises(function() kivrane.patch('[{"op":"remove","path":"/c/0"},{"op":"remove","path":"/a/b"}]') end,
            "patch operation 1"), "patch operation 1 (remove): path /a/b not found")
  eq(kivrane.format("minify"), '{"a":{},"c":[1,2,3],"d":1}')
  local p = kivrane.diff_patch('{"a":{},"c":[1],"d":"one"}')
  eq(p, '[\n{"op":"remove","path":"/c/1"},\n{"op":"remove","path":"/c/1"},\n{"op":"replace","path":"/d","value":"one"}\n]\n')
  kivrane.patch(p)
  eq(kivrane.format("minify"), '{"a":{},"c":[1],"d":"one"}')
  kivrane.merge_patch('{"a":null,"c":[null],"e":{"f":null}}')
  eq(kivrane.format("minify"), '{"c":[null],"d":"one","e":{}}')
end)

test("failures raise the library's message and change nothing", function()
  local cases = {
    {function() kivrane.parse("{") end, "parse error: unexpected end of data (line 1 col 2)"},
    {function() kivrane.parse_file("/nonexistent/x.json") end, "cannot open file: /nonexistent/x.json"},
    {function() kivrane.get("$.missing") end, "path not found: $.missing"},
    {function() kivrane.set("$.a", "abc") end, "value: unexpected character"},
    {function() kivrane.delete("$") end, "cannot delete root '$'"},
    {function() kivrane.format("PRETTY") end, "unknown format mode: PRETTY (use pretty|minify|sorted)"},
    {function() kivrane.search("a", "Key") end, "unknown search mode: Key (use key|value|both)"},
    {function() kivrane.query("") end, "empty query"},
    {function() kivrane.to_csv() end, "path $ is not an array"},
    {function() kivrane.from_csv("a,b\n") end, "csv has no data rows"},
    {function() kivrane.set("$.a", '"x\0y"') end, "kivrane: value holds a NUL character"},
    {function() kivrane.get(3) end, "kivrane: path must be a string, not number"},
  }
  for _, case in ipairs(cases) do
    local message = raises(case[1], case[2])
    if not message:find("^kivrane: ") then eq(kivrane.last_error(), message, "last_error") end
  end
  eq(kivrane.format("minify"), DOC)
end)

test("analyses", function()
  local ok, message, report = kivrane.validate('{"a":1,"a":2}')
  eq(ok, false); eq(message, "duplicate key: a")
  eq(report:match('"rule":"duplicate%-keys","ok":(%a+)'), "false")
  eq((kivrane.validate("[1]")), true)
  local d = kivrane.diff('{"b":{"y":3,"x":1},"c":true}')
  eq(#d, 3)
  eq(d[1].path .. " " .. d[1].type .. " " .. d[1].a .. " " .. d[1].b, "$.b.y changed 2 3")
  eq(d[3].type .. d[3].a .. d[3].b, "addedtrue")
  kivrane.merge('{"a":null}')
  eq(kivrane.get("$.a"), "null")
  kivrane.parse('{"ann":"anna","x":[{"banner":1}]}')
  local hits = kivrane.search("ann")
  eq(#hits, 3); eq(hits[2].key, ""); eq(hits[2].value, "anna"); eq(hits[3].path, "$.x[0].banner")
  eq(kivrane.stats(), '{"bytes":33,"depth":4,"keys":3,"numbers":1,"strings":1,"arrays":1,"objects":2}')
  eq(kivrane.flatten(), '{"ann":"anna","x[0].banner":1}')
  kivrane.parse('{"rows":[{"n":1,"s":"a,b"}],"none":[]}')
  eq(kivrane.to_csv("$.rows"), 'n,s\n1,"a,b"\n')
  eq(kivrane.to_csv("$.none"), "")
  kivrane.from_csv("n\n1\n")
  eq(kivrane.format("minify"), '[{"n":1}]')
end)

test("query values come whole at any size and depth", function()
  local long = string.rep("x", 20000)
  local deep = string.rep("[", 5000) .. string.rep("]", 5000)
  kivrane.parse('{"a":["' .. long .. '",{"q":"a,\\"]"},' .. deep .. ']}')
  local r = kivrane.query("$.a[]")
  eq(#r, 3)
  eq(r[1].value, '"' .. long .. '"'); eq(r[2].value, '{"q":"a,\\"]"}'); eq(r[3].value, deep)
  eq(r[3].path, "$.a[2]")
  eq(#kivrane.query("$.nothing"), 0)
  eq(kivrane.query_raw("$.a[1].q"), '["a,\\"]"]')
end)

test("jsonpath gives normalized paths and JSON texts", function()
  kivrane.parse('{"a":[{"b":"x"},{"b":2.5}],"d e":{"\'":1}}')
  local r = kivrane.jsonpath("$.a[?@.b > 1]")
  eq(#r, 1); eq(r[1].path, "$['a'][1]"); eq(r[1].value, '{"b":2.5}')
  r = kivrane.jsonpath("$..*[?@ == 1]")
  eq(#r, 1); eq(r[1].path, "$['d e']['\\'']"); eq(r[1].value, "1")
  local values = {}
  for n in kivrane.iter_jsonpath("$.a[::-1].b") do values[#values + 1] = n.value end
  eq(table.concat(values, " "), '2.5 "x"')
  eq(#kivrane.jsonpath("$.nothing"), 0)
  raises(function() kivrane.jsonpath("$[01]") end, "jsonpath: leading zero in an integer at offset 2")
end)

test("lists hold every row whole, and every path reads back", function()
  local keys = {}
  for i = 1, 12000 do keys[i] = '"k' .. i .. '":"v"' end
  kivrane.parse("{" .. table.concat(keys, ",") .. "}")
  eq(#kivrane.search("k", "key"), 12000)
  eq(#kivrane.diff("{}"), 12000)
  eq(kivrane.flatten(), "{" .. table.concat(keys, ",") .. "}")
  local n = 0
  for _ in kivrane.iter_flatten() do n = n + 1 end
  eq(n, 12000)
  kivrane.parse("[" .. string.rep("1,", 4999) .. "1]")
  eq(#kivrane.query("$[]"), 5000)
  eq(kivrane.query_raw("$[]"), "[" .. string.rep("1,", 4999) .. "1]")
  local long_key, long_value = string.rep("k", 5000), string.rep("v", 5000)
  kivrane.parse('{"' .. long_key .. '":["' .. long_value .. '"]}')
  local hit = kivrane.search("k", "key")[1]
  eq(hit.path, "$." .. long_key); eq(hit.key, long_key); eq(hit.value, '["' .. long_value .. '"]')
  eq(kivrane.search("v", "value")[1].value, long_value)
  local d = kivrane.diff("{}")[1]
  eq(d.type .. d.b, "removed"); eq(d.a, '["' .. long_value .. '"]')
  -- Keys beyond 511 bytes, plain and quoted, read back through get().
  local dotted = string.rep("a.b", 300)
  kivrane.parse('{"' .. long_key .. '":["' .. long_value .. '"],"' .. dotted .. '":{"' .. long_key .. '":true}}')
  local long_rows = {}
  for r in kivrane.iter_flatten() do long_rows[#long_rows + 1] = r end
  for _, r in ipairs(kivrane.search("k", "key")) do long_rows[#long_rows + 1] = r end
  eq(#long_rows, 4)
  for _, r in ipairs(long_rows) do eq(kivrane.get(r.path), r.value, r.path:sub(1, 40)) end
  eq(kivrane.get('$["' .. dotted .. '"].' .. long_key), "true")
  kivrane.parse('{"a.b":{"c[0]":[{"say \\"hi\\"":"x"}]},"":1,"caf\\u00e9 \\ud83d\\ude00":null}')
  local found = {}
  for r in kivrane.iter_flatten() do found[#found + 1] = r end
  for _, r in ipairs(kivrane.query("$[]")) do found[#found + 1] = r end
  for _, r in ipairs(kivrane.diff("{}")) do found[#found + 1] = {path = r.path, value = r.a} end
  eq(#found, 9)
  for _, r in ipairs(found) do eq(kivrane.get(r.path), r.value, r.path) end
  eq(found[3].path, '$.caf\195\169 \240\159\152\128')
  local added = kivrane.diff('{"a.b":{"c[0]":[{"say \\"hi\\"":"x"}]},"":1,"caf\\u00e9 \\ud83d\\ude00":null,"n":null}')
  eq(#added, 1); eq(added[1].type .. "|" .. added[1].a .. "|" .. added[1].b, "added||null")
  -- An iterator's rows are made at the call; other calls may come between them.
  kivrane.parse(DOC)
  local results = kivrane.iter_query("$.a[]")
  kivrane.parse("[]")
  eq(results().value, "1")
  eq(#kivrane.query("$[]"), 0)
  eq(results().value, '"two"'); eq(results().value, "null"); eq(results(), nil)
  raises(function() kivrane.iter_query("$.a b") end, "query: trailing garbage")
end)

test("replace and append edit arrays", function()
  local cases = {
    {kivrane.replace, "$.a[0]", "5", '{"a":[5,2]}'},
    {kivrane.replace, "$.a[1]", '"x"', '{"a":[1,"x"]}'},
    {kivrane.append, "$.a", "[3]", '{"a":[1,2,[3]]}'},
    {kivrane.set, "$.a[0]", "0", '{"a":[0,1,2]}'},
  }
  for _, c in ipairs(cases) do
    kivrane.parse('{"a":[1,2]}')
    c[1](c[2], c[3])
    eq(kivrane.format("minify"), c[4])
  end
  kivrane.parse('{"a":[1,2]}')
  raises(function() kivrane.replace("$.a[2]", "1") end, "path $.a[2]: array index 2 out of range (size 2)")
  raises(function() kivrane.append("$.a[0]", "1") end, "path $.a[0]: not an array")
  eq(kivrane.format("minify"), '{"a":[1,2]}')
end)

test("plain text, unload and the version", function()
  for _, s in ipairs({'O"Brien \\', "caf\195\169", "", "a\nb", "[1,2]"}) do
    kivrane.set_text("$.t", s)
    eq(kivrane.get_text("$.t"), s)
  end
  eq(kivrane.get_text("$.b"), '{"y":2,"x":1}')
  kivrane.set("$.nul", '"x\\u0000y"')
  raises(function() kivrane.get_text("$.nul") end, "path $.nul: string holds a NUL character")
  raises(function() kivrane.set_text("$.t", "\255") end, "text: not valid UTF-8")
  kivrane.unload()
  raises(function() kivrane.get("$") end, "no document loaded")
  kivrane.unload()
  if not kivrane.version:match("^%d+%.%d+%.%d+$") then error("version " .. kivrane.version) end
end)

test("CSV has every column and goes to a file", function()
  local names, cells = {}, {}
  for i = 1, 300 do names[i] = string.format('"c%03d":%d', i, i) end
  kivrane.parse("[{" .. table.concat(names, ",") .. '},{"c001":"' .. string.rep("x", 1000) .. '"}]')
  local csv = kivrane.to_csv()
  local header, first, second = csv:match("^([^\n]*)\n([^\n]*)\n([^\n]*)\n$")
  local _, commas = header:gsub(",", "")
  eq(commas, 299)
  eq(first:match("(%d+)$"), "300")
  eq(second, string.rep("x", 1000) .. string.rep(",", 299))
  kivrane.parse('[{"n":1.5,"s":" a "},{"n":34.99,"t":[1,"q"]},{"s":null}]')
  local capped = require("ffi").string(kivrane.library.json_to_csv("$"))
  eq(kivrane.to_csv("$", false), capped)
  eq(kivrane.to_csv():match("\n[^\n]*\n([^\n]*)"), '34.99,,"[1,""q""]"')
  local file = os.tmpname()
  eq(kivrane.write_csv(file, "$", false), 3)
  local f = assert(io.open(file, "rb")); eq(f:read("*a"), capped); f:close()
  os.remove(file)
  raises(function() kivrane.write_csv("/nonexistent/dir/x.csv") end, "cannot open file: /nonexistent/dir/x.csv (No such file or directory)")
  local ok, message = pcall(kivrane.write_csv, 9999)
  eq(ok, false)
  if not message:lower():find("bad file descriptor", 1, true) then error("a bad descriptor: " .. message) end
end)

test("write_value writes the value at a path in a style", function()
  kivrane.parse('{"a":{"z":[1,"two"],"b":true}}')
  local file = os.tmpname()
  local function content() local f = assert(io.open(file, "rb")); local s = f:read("*a"); f:close(); return s end
  kivrane.write_value(file, "$.a.z"); eq(content(), '[\n    1,\n    "two"\n]')
  kivrane.write_value(file, "$.a.z", "minify,newline"); eq(content(), '[1,"two"]\n')
  raises(function() kivrane.write_value(file, "$.nope") end, "path not found: $.nope")
  os.remove(file)
end)

test("write and save in a style; format past the output ceiling", function()
  local file = os.tmpname()
  local function content() local f = assert(io.open(file, "rb")); local s = f:read("*a"); f:close(); return s end
  for _, case in ipairs({{nil, kivrane.format()}, {"minify,newline", DOC .. "\n"}, {"sorted", kivrane.format("sorted")}}) do
    kivrane.save(file, case[1]); eq(content(), case[2])
    kivrane.write(file, case[1]); eq(content(), case[2])
  end
  raises(function() kivrane.save(file, "pretty,minify") end, "style words conflict")
  eq(content(), kivrane.format("sorted"))
  os.remove(file)
  local big = string.rep("x", 65 * 1024 * 1024)
  kivrane.parse('["' .. big .. '"]')
  local s = kivrane.format("minify")
  eq(#s, #big + 4); eq(s:sub(-4), 'xx"]')
end)

test("CSV import keeps every column and field whole", function()
  local names, cells = {}, {}
  for i = 1, 300 do names[i] = string.format("c%03d", i); cells[i] = tostring(i) end
  cells[300] = string.rep("y", 1000)
  kivrane.from_csv(table.concat(names, ",") .. "\n" .. table.concat(cells, ",") .. "\n")
  eq(kivrane.get("$[0].c299"), "299"); eq(kivrane.get_text("$[0].c300"), string.rep("y", 1000))
  kivrane.from_csv("id,zip\n1,02134\n", true)
  eq(kivrane.format("minify"), '[{"id":"1","zip":"02134"}]')
  kivrane.from_csv("id,id\n1,2\n", false, true)
  eq(kivrane.format("minify"), '[{"id":1,"id_2":2}]')
  raises(function() kivrane.from_csv("a,b\n1,2,3\n") end, "csv line 2: 3 fields where the header has 2")
  local file = os.tmpname()
  local f = assert(io.open(file, "wb")); f:write("n,s\n1,a\n"); f:close()
  kivrane.read_csv(file)
  eq(kivrane.format("minify"), '[{"n":1,"s":"a"}]')
  os.remove(file)
  raises(function() kivrane.read_csv(file) end, "cannot open file: " .. file)
end)

test("the library is found as documented", function()
  local lua = arg and arg[-1] or "luajit"
  local script = os.tmpname()
  local f = assert(io.open(script, "w"))
  f:write('package.path = "' .. here .. '/?.lua;" .. package.path\n',
          'local ok, e = pcall(require, "kivrane")\n',
          'print(ok and "loaded" or e)\n')
  f:close()
  local p = assert(io.popen("KIVRANE_LIBRARY=/nonexistent/libkivrane.so " .. lua .. " " .. script .. " 2>&1"))
  local out = p:read("*a"); p:close()
  os.remove(script)
  if not out:find("kivrane: cannot load KIVRANE_LIBRARY=/nonexistent/libkivrane.so", 1, true) then
    error("a missing KIVRANE_LIBRARY: " .. out)
  end
end)

test("a descriptor that is no integer within a C int is refused, not cut to another", function()
  local calls = {
    parse_fd = kivrane.parse_fd, validate_fd = kivrane.validate_fd, write = kivrane.write,
    write_value = function(fd) kivrane.write_value(fd, "$") end,
    write_csv = function(fd) kivrane.write_csv(fd, "$.a") end, read_csv = kivrane.read_csv,
  }
  -- Each would reach a descriptor open here (1.9 is 1, 2^32 + 1 is 1).
  for _, fd in ipairs({1.9, 0.5, -0.5, 2^32 + 1, 2^32 + 3, 2^31, -2^31 - 1, 0/0, math.huge}) do
    for name, call in pairs(calls) do
      raises(function() call(fd) end, "kivrane: descriptor " .. tostring(fd) .. " is not an integer within the range of a C int",
             name .. "(" .. tostring(fd) .. ")")
    end
  end
  -- The others take a string as a file name.
  for _, call in ipairs({kivrane.parse_fd, kivrane.validate_fd}) do
    raises(function() call("1") end, "kivrane: a descriptor must be a number, not string")
    raises(function() call(nil) end, "kivrane: a descriptor must be a number, not nil")
  end
  eq(kivrane.format("minify"), DOC)
  -- The ends of the range, and an integer cdata, reach the library.
  for _, fd in ipairs({2^31 - 1, -2^31}) do
    raises(function() kivrane.write(fd) end, "bad file descriptor: " .. string.format("%d", fd))
  end
  local ffi = require("ffi")
  raises(function() kivrane.parse_fd(ffi.new("int64_t", 2^31 - 1)) end, "read failed: Bad file descriptor")
end)

test("iterators dropped unfinished give their descriptors back", function()
  local ffi = require("ffi")
  pcall(ffi.cdef, "int fcntl(int fd, int cmd, ...);")
  local function open_fds()
    local n = 0
    for fd = 0, 4095 do
      if ffi.C.fcntl(fd, 1) >= 0 then n = n + 1 end -- F_GETFD
    end
    return n
  end
  local small = '{"a":[1,2,3]}'
  -- The rows of this one pass 1 MiB: they stay in their file, read as they go.
  local large = '{"a":[' .. string.rep('"' .. string.rep("x", 80) .. '",', 11999) .. '"x"]}'
  local makers = {
    {"iter_query", 500, small, function() return kivrane.iter_query("$.a[]") end},
    {"iter_search", 500, small, function() return kivrane.iter_search("a", "key") end},
    {"iter_diff", 500, small, function() return kivrane.iter_diff('{"a":[]}') end},
    {"iter_flatten", 500, small, function() return kivrane.iter_flatten() end},
    {"iter_query of a large result", 40, large, function() return kivrane.iter_query("$.a[]") end},
  }
  local starts = {
    {"not started", function() end},
    {"read once", function(it) it() end},
  }
  for _, s in ipairs(starts) do
    for _, m in ipairs(makers) do
      kivrane.parse(m[3])
      local before = open_fds()
      -- The drops run with the compiler off: a compiled
      -- trace may keep the last iterators it made reachable for a while
      -- (LuaJIT's random trace penalties make that vary from run to run),
      -- and what is asked here is that a collected iterator closes its file.
      jit.flush()
      jit.off()
      for _ = 1, m[2] do s[2](m[4]()) end
      jit.on()
      for _ = 1, 3 do collectgarbage("collect") end
      eq(open_fds(), before, s[1] .. " " .. m[1])
    end
  end
  local n = 0
  for _ in kivrane.iter_query("$.a[]") do n = n + 1 end
  eq(n, 12000, "rows of the large result")
end)

test("CSV reals come in their shortest form, as the tool writes them", function()
  kivrane.parse('[{"r":34.99},{"r":3.0},{"r":1e21},{"r":0.1},{"r":-2.5e-8},{"r":12}]')
  local shortest = "r\n34.99\n3.0\n1e21\n0.1\n-2.5e-8\n12\n"
  eq(kivrane.to_csv(), shortest)
  eq(kivrane.to_csv("$", true), shortest)
  local file = os.tmpname()
  eq(kivrane.write_csv(file), 6)
  local f = assert(io.open(file, "rb")); eq(f:read("*a"), shortest); f:close()
  os.remove(file)
  if not kivrane.to_csv("$", false):find("34.990000000000002", 1, true) then error("the printf form is gone") end
end)

test("get_text past the output ceiling comes whole", function()
  -- Past json_get's 64 MiB: a string with escapes and text beyond ASCII,
  -- and a container holding it; a small value still comes as before.
  local big = string.rep("x", 65 * 1024 * 1024) .. '"\\\195\169\n'
  local json_big = '"' .. string.rep("x", 65 * 1024 * 1024) .. '\\"\\\\\195\169\\n"'
  kivrane.parse("[" .. json_big .. ',{"n":[1.5,' .. json_big .. "]},7]")
  for _, case in ipairs({
      {"$[0]", big},
      {"$[1]", '{"n":[1.5,' .. json_big .. "]}"},
      {"$[2]", "7"}}) do
    local got = kivrane.get_text(case[1])
    if got ~= case[2] then error(case[1] .. ": " .. #got .. " bytes, not the " .. #case[2] .. " expected") end
  end
  raises(function() kivrane.get_text("$[3]") end, "path not found: $[3]")
  raises(function() kivrane.get("$[0]") end, "output too large (>64MB)")
end)

-- Documents whose rows test the row callback: keys that need quoting in a
-- path, NUL and escapes in keys and strings, a long key, nesting, no rows.
local NUL_DOC = '{"a b":{"q\\"u":"x\\u0000y","":[{}, []]},"k\\u0000ey":"nul\\u0000x","\\u00e9\\n":"\\u20ac\\t"}'
local LONG_DOC = '{"' .. string.rep("k", 5000) .. '":{"xxx":["' .. string.rep("v", 70000) .. '",{"deep":[[[2.5,-0,true,null]]]}]}}'
local ROW_DOCS = {
  DOC,
  NUL_DOC,
  '{"a b":{"q\\"u":"xy","z":[{}, []]},"\\u00e9":"\\u20ac\\t"}',
  LONG_DOC,
  '"just a string x"',
  "[]",
}
local ROW_QUERIES = {"$", "$[]", "$[][]"}
local SEARCHES = {}
for _, mode in ipairs({"key", "value", "both"}) do
  for _, p in ipairs({"x", "\195\169", "e"}) do SEARCHES[#SEARCHES + 1] = {mode, p} end
end
local TARGETS = {'{"a b":1}', "[1,[2]]", '"just a string"'}

local function same_rows(got, want, what)
  eq(#got, #want, what .. ": rows")
  for i, row in ipairs(want) do
    for field, value in pairs(row) do eq(got[i][field], value, what .. " row " .. i .. " " .. field) end
  end
end

-- The rows of the fixed tables (json_query_field and its kin), read field by
-- field: today's rows, for the callback rows to equal. Their texts end at a
-- NUL, are cut short and write a key with a control character unquoted, so
-- NUL_DOC's rows are checked as they are written below instead, and
-- LONG_DOC's by reading each back.
local function table_rows(count, field, names)
  local lib, rows = kivrane.library, {}
  for i = 0, count - 1 do
    local row = {}
    for _, name in ipairs(names) do row[name] = require("ffi").string(lib[field](i, name)) end
    rows[#rows + 1] = row
  end
  return rows
end

local function collect(iterator)
  local out = {}
  for row in iterator do out[#out + 1] = row end
  return out
end

test("rows through the callback equal the fixed tables, on the module and on documents", function()
  local lib = kivrane.library
  for _, text in ipairs(ROW_DOCS) do
    kivrane.parse(text)
    local want = {}
    for _, q in ipairs(ROW_QUERIES) do
      lib.json_query(q)
      want["query " .. q] = table_rows(lib.json_query_count(), "json_query_field", {"path", "value"})
    end
    for _, s in ipairs(SEARCHES) do
      lib.json_search(s[1], s[2])
      local rows = table_rows(lib.json_search_count(), "json_search_field", {"path", "key", "value"})
      -- A value hit is the string itself in a list; the table has its JSON text.
      -- (checked through get_text below).
      for _, r in ipairs(rows) do
        if r.key == "" then r.value = nil end
      end
      want["search " .. s[1] .. " " .. s[2]] = rows
    end
    for _, t in ipairs(TARGETS) do
      lib.json_diff(t)
      want["diff " .. t] = table_rows(lib.json_diff_count(), "json_diff_field", {"path", "type", "a", "b"})
    end
    if text == LONG_DOC then
      want = {}
    elseif text == NUL_DOC then
      want = {
        ["query $[]"] = {{path = "$.a b", value = '{"q\\"u":"x\\u0000y","":[{},[]]}'},
          {path = '$["k\\u0000ey"]', value = '"nul\\u0000x"'}, {path = '$["\195\169\\n"]', value = '"\226\130\172\\t"'}},
        ["search key \195\169"] = {{path = '$["\195\169\\n"]', key = "\195\169\n", value = '"\226\130\172\\t"'}},
        ["search value x"] = {{path = '$.a b.q"u', key = "", value = "x\0y"}},
        ["diff [1,[2]]"] = {{path = "$", type = "changed", a = '{"a b":{"q\\"u":"x\\u0000y","":[{},[]]},"k\\u0000ey":"nul\\u0000x","\195\169\\n":"\226\130\172\\t"}', b = "[1,[2]]"}},
      }
    end
    local doc = kivrane.new()
    doc:parse(text)
    local flat
    for _, who in ipairs({"module", "document"}) do
      local on = who == "module" and kivrane or setmetatable({}, {__index = function(_, name)
        return function(...) return doc[name](doc, ...) end
      end})
      for _, iterate in ipairs({false, true}) do
        local what = text:sub(1, 30) .. " " .. who .. (iterate and " iter" or "")
        for _, q in ipairs(ROW_QUERIES) do
          for _, r in ipairs(on.query(q)) do eq(on.get(r.path) == r.value, true, what .. " query " .. q .. " reads back") end
          if want["query " .. q] then same_rows(iterate and collect(on.iter_query(q)) or on.query(q), want["query " .. q], what .. " query " .. q) end
        end
        for _, s in ipairs(SEARCHES) do
          local got = iterate and collect(on.iter_search(s[2], s[1])) or on.search(s[2], s[1])
          local w = want["search " .. s[1] .. " " .. s[2]]
          if w then same_rows(got, w, what .. " search " .. s[1] .. " " .. s[2]) end
          for _, h in ipairs(got) do
            -- (get_text refuses a string holding a NUL; the table above has that one)
            if h.key == "" and not h.value:find("\0", 1, true) then
              eq(on.get_text(h.path), h.value, what .. " value hit " .. h.path)
            end
          end
        end
        for _, t in ipairs(TARGETS) do
          if want["diff " .. t] then
            same_rows(iterate and collect(on.iter_diff(t)) or on.diff(t), want["diff " .. t], what .. " diff " .. t)
          end
        end
        local leaves = collect(on.iter_flatten())
        for _, leaf in ipairs(leaves) do eq(on.get(leaf.path), leaf.value, what .. " leaf " .. leaf.path) end
        flat = flat or leaves
        same_rows(leaves, flat, what .. " flatten")
      end
    end
    doc:close()
  end
  -- The leaves of a small document, as they are.
  kivrane.parse('{"a b":[1,{"k\\u0000":"v"}],"c":null}')
  same_rows(collect(kivrane.iter_flatten()), {
    {path = "$.a b[0]", value = "1"}, {path = '$.a b[1]["k\\u0000"]', value = '"v"'}, {path = "$.c", value = "null"},
  }, "flatten")
end)

test("an iterator left unfinished harms nothing; calls come between its rows", function()
  kivrane.parse('{"a":[0,1,2,3]}')
  local rows = kivrane.iter_query("$.a[]")
  eq(rows().value, "0")
  eq(#kivrane.query("$.a[]"), 4) -- another call while the iterator is open
  eq(rows().value, "1")
  rows = nil
  collectgarbage()
  eq(#kivrane.search("a", "key"), 1)
end)

test("failures carry the library's code", function()
  local doc = kivrane.new()
  local cases = {
    {function(d) d.parse("{") end, "KIVRANE_ERR_PARSE"},
    {function(d) d.diff("[") end, "KIVRANE_ERR_PARSE"},
    {function(d) d.from_csv("a\n") end, "KIVRANE_ERR_PARSE"},
    {function(d) d.parse_file("/nonexistent/x.json") end, "KIVRANE_ERR_IO"},
    {function(d) d.get("$.zz") end, "KIVRANE_ERR_NOT_FOUND"},
    {function(d) d.delete("$.a[5]") end, "KIVRANE_ERR_NOT_FOUND"},
    {function(d) d.get("a") end, "KIVRANE_ERR_ARGUMENT"},
    {function(d) d.query("$.a b") end, "KIVRANE_ERR_ARGUMENT"},
    {function(d) d.iter_search("") end, "KIVRANE_ERR_ARGUMENT"},
    {function(d) d.set("$.s.t", "1") end, "KIVRANE_ERR_TYPE"},
    {function(d) d.to_csv("$.s") end, "KIVRANE_ERR_TYPE"},
    {function(d) d.unload(); d.get("$") end, "KIVRANE_ERR_NO_DOCUMENT"},
    {function(d) d.unload(); d.iter_flatten() end, "KIVRANE_ERR_NO_DOCUMENT"},
    {function(d) d.pointer_get("/zz") end, "KIVRANE_ERR_NOT_FOUND"},
    {function(d) d.pointer_get("a") end, "KIVRANE_ERR_ARGUMENT"},
    {function(d) d.pointer_path("/a/x") end, "KIVRANE_ERR_TYPE"},
    {function(d) d.patch('[{"op":"remove","path":"/zz"}]') end, "KIVRANE_ERR_NOT_FOUND"},
    {function(d) d.patch("{}") end, "KIVRANE_ERR_TYPE"},
    {function(d) d.merge_patch("{") end, "KIVRANE_ERR_PARSE"},
    {function(d) d.diff_patch("[") end, "KIVRANE_ERR_PARSE"},
    {function(d) d.unflatten("[1]") end, "KIVRANE_ERR_TYPE"},
    {function(d) d.jsonpath("$[") end, "KIVRANE_ERR_ARGUMENT"},
    {function(d) d.iter_jsonpath("$[") end, "KIVRANE_ERR_ARGUMENT"},
    {function(d) d.parse("{a:1}", "comments") end, "KIVRANE_ERR_PARSE"},
    {function(d) d.unload(); d.jsonpath("$") end, "KIVRANE_ERR_NO_DOCUMENT"},
  }
  local as_doc = setmetatable({}, {__index = function(_, name) return function(...) return doc[name](doc, ...) end end})
  for _, who in ipairs({kivrane, as_doc}) do
    for i, case in ipairs(cases) do
      who.parse('{"a":[1],"s":"x"}')
      local ok, message = pcall(case[1], who)
      eq(ok, false, "case " .. i)
      eq(type(message), "string", "case " .. i)
      eq(message, who.last_error(), "case " .. i)
      eq(who.last_error_code(), case[2], "case " .. i .. " " .. message)
    end
    who.parse("[1]")
    eq(who.last_error_code(), nil, "after a success")
  end
  doc:close()
end)

test("documents and the module document interleave, each with its own error text", function()
  kivrane.parse('{"m":0}')
  local one, two = kivrane.new(), kivrane.new()
  one:parse('{"one":[1,2]}')
  two:parse('{"two":"x"}')
  local rows = one:iter_query("$.one[]")
  kivrane.set("$.m", "5")
  raises(function() two:get("$.one") end, "path not found: $.one")
  eq(one:last_error(), "")
  eq(two:last_error(), "path not found: $.one")
  eq(kivrane.last_error(), "")
  eq(rows().value, "1")
  eq(two:search("x")[1].path, "$.two")
  eq(rows().value, "2")
  eq(one:format("minify") .. two:format("minify") .. kivrane.format("minify"), '{"one":[1,2]}{"two":"x"}{"m":5}')
  one:close()
  one:close() -- again: nothing happens
  raises(function() one:get("$") end, "kivrane: the document is closed")
  eq(two:get("$.two"), '"x"')
  two:close()
end)

-- The lines json_jsonpath_fd writes, for the callback's nodes to match.
local function jsonpath_lines(expr)
  local ffi = require("ffi")
  local file = os.tmpname()
  local fd = ffi.C.open(file, 0x241, ffi.new("int", 384)) -- O_WRONLY | O_CREAT | O_TRUNC
  local count = tonumber(kivrane.library.json_jsonpath_fd(fd, expr))
  ffi.C.close(fd)
  local lines = {}
  for line in io.lines(file) do lines[#lines + 1] = line end
  os.remove(file)
  eq(count, #lines, expr .. ": lines")
  return lines
end

test("jsonpath nodes through the callback match the descriptor route, on the module and on documents", function()
  for _, text in ipairs(ROW_DOCS) do
    kivrane.parse(text)
    local doc = kivrane.new()
    doc:parse(text)
    for _, expr in ipairs({"$", "$..*", "$..[?@ == 2.5 || @ == 'x']"}) do
      local lines = jsonpath_lines(expr)
      for _, got in ipairs({kivrane.jsonpath(expr), collect(kivrane.iter_jsonpath(expr)), doc:jsonpath(expr),
                            collect(doc:iter_jsonpath(expr))}) do
        eq(#got, #lines, text:sub(1, 30) .. " " .. expr)
        for i, node in ipairs(got) do
          -- Each line is {"path":PATH,"value":VALUE}: the value's text ends it whole.
          local line = lines[i]
          eq(line:sub(-#node.value - 1), node.value .. "}", expr .. " node " .. i .. " value")
          eq(line:sub(1, 9), '{"path":"', expr .. " node " .. i)
          eq(node.path:sub(1, 1), "$", expr .. " node " .. i .. " path")
          if not node.path:find("[\\%c\"]") then eq(line:sub(10, 9 + #node.path), node.path, expr .. " node " .. i .. " path") end
        end
      end
    end
    doc:close()
  end
end)

test("the new calls work on a document alone", function()
  kivrane.parse('{"m":0}')
  local doc = kivrane.new()
  doc:parse("{a:{b:1}, c:[1,2], // note\n}", "json5")
  doc:patch('[{"op":"add","path":"/c/-","value":3},{"op":"move","from":"/a/b","path":"/d"}]')
  eq(doc:format("minify"), '{"a":{},"c":[1,2,3],"d":1}')
  raises(function() doc:patch('[{"op":"remove","path":"/c/0"},{"op":"remove","path":"/a/b"}]') end,
         "patch operation 1 (remove): path /a/b not found")
  eq(doc:last_error_code(), "KIVRANE_ERR_NOT_FOUND")
  eq(kivrane.last_error(), "")
  eq(doc:pointer_get("/c/2") .. " " .. doc:pointer_path("/c/2"), "3 $.c[2]")
  local nodes = doc:jsonpath("$.c[?@ > 1]")
  eq(#nodes, 2); eq(nodes[1].path, "$['c'][1]"); eq(nodes[2].value, "3")
  local it = doc:iter_jsonpath("$.d")
  kivrane.parse('{"d":"module"}') -- another document's call between the nodes
  eq(it().value, "1"); eq(it(), nil)
  doc:patch(doc:diff_patch('{"c":[],"e":{}}'))
  doc:merge_patch('{"e":{"f":null,"g":[null]}}')
  eq(doc:format("minify"), '{"c":[],"e":{"g":[null]}}')
  local flat = doc:flatten(true)
  doc:from_csv("zip\n02134\n", false, false, true)
  eq(doc:format("minify"), '[{"zip":"02134"}]')
  doc:unflatten(flat)
  eq(doc:format("minify"), '{"c":[],"e":{"g":[null]}}')
  raises(function() doc:parse("[1]", "json5,yaml") end, "unknown read style word: yaml (use bom|comments|json5)")
  eq(doc:format("minify"), '{"c":[],"e":{"g":[null]}}')
  eq(kivrane.format("minify"), '{"d":"module"}')
  doc:close()
end)

test("documents dropped unclosed are freed when collected", function()
  local function rss()
    local f = assert(io.open("/proc/self/statm"))
    local pages = f:read("*n"); pages = f:read("*n"); f:close()
    return pages * 4096
  end
  local text = '{"big":"' .. string.rep("x", 2 * 1024 * 1024) .. '"}'
  collectgarbage()
  local start = rss()
  -- 400 documents of 2 MiB each: kept, they would hold 800 MiB (under the
  -- sanitizer, its quarantine keeps up to 256 MiB of what was freed).
  for _ = 1, 20 do
    for _ = 1, 20 do kivrane.new():parse(text) end
    collectgarbage()
  end
  local grown = rss() - start
  assert(grown < 500 * 1024 * 1024, "documents kept: " .. grown .. " bytes more")
end)

print(string.format("lua: %d passed, %d failed", passed, failed))
os.exit(failed == 0 and 0 or 1)
