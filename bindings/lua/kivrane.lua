-- SPDX-License-Identifier: MIT
-- kivrane for LuaJIT: one JSON document at a time, through the C library and
-- nothing but LuaJIT's ffi.
--
--   local kivrane = require("kivrane")
--   kivrane.parse('{"a":{"b":[7]}}')
--   kivrane.get("$.a.b[0]")                 --> "7"
--   local ok, message = pcall(kivrane.get, "$.x")   --> false, "path not found: $.x"
--
-- Every failure raises a Lua error whose value is the library's message, as it
-- stands (no position prefixed). Texts are Lua strings, copied out of the
-- library before the next call. A text holding a NUL byte is refused, since
-- the library would read only up to it. Rows come back as arrays of tables.
--
-- The library is looked for, in this order: the file named by the environment
-- variable KIVRANE_LIBRARY; libkivrane.so beside this file; build/libkivrane.so
-- of the source tree holding this file; the system's loader (libkivrane.so.0).
local ffi = require("ffi")

-- Each entry point as the header declares it, with the value it gives on
-- failure (bindings/functions.txt is the list every binding follows).
local API = {
  {"const char *json_last_error(void)", nil},
  {"int json_parse(const char *text)", -1},
  {"int json_parse_file(const char *path)", -1},
  {"const char *json_root_type(void)", nil},
  {"const char *json_get(const char *path)", ""},
  {"const char *json_extract(const char *path)", ""},
  {"int json_set(const char *path, const char *value_json)", -1},
  {"int json_delete(const char *path)", -1},
  {"const char *json_format(const char *mode)", ""},
  {"int json_validate(const char *text)", -1},
  {"const char *json_validate_report_json(void)", nil},
  {"int json_diff(const char *text)", -1},
  {"int json_diff_count(void)", nil},
  {"const char *json_diff_field(int index, const char *field)", nil},
  {"int json_merge(const char *text)", -1},
  {"const char *json_to_csv(const char *path)", ""},
  {"int json_from_csv(const char *csv)", -1},
  {"const char *json_flatten(void)", ""},
  {"int json_search(const char *mode, const char *pattern)", -1},
  {"int json_search_count(void)", nil},
  {"const char *json_search_field(int index, const char *field)", nil},
  {"const char *json_stats_json(void)", ""},
  {"int json_query(const char *query)", -1},
  {"int json_query_count(void)", nil},
  {"const char *json_query_field(int index, const char *name)", nil},
  {"const char *json_query_raw(void)", ""},
  {"const char *json_get_text(const char *path)", ""},
  {"int json_set_text(const char *path, const char *text)", -1},
  {"const char *json_version(void)", nil},
  {"void json_unload(void)", nil},
  {"long long json_to_csv_fd(int fd, const char *path, int flags)", -1},
  {"int json_write_fd(int fd, const char *style)", -1},
  {"int json_save_file(const char *path, const char *style)", -1},
  {"int json_from_csv_fd(int fd, int flags)", -1},
  {"int json_from_csv_file(const char *path, int flags)", -1},
}

for _, entry in ipairs(API) do
  -- A second load of this file (dofile) meets the declarations already made.
  pcall(ffi.cdef, entry[1] .. ";")
end
-- The descriptor routes write to a file we open (flags of Linux).
pcall(ffi.cdef, "int open(const char *path, int flags, ...); int close(int fd); char *strerror(int errnum);")
local O_RDONLY, O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_CLOEXEC = 0, 1, 2, 0x40, 0x200, 0x80000

local function exists(path)
  local f = io.open(path, "rb")
  if f then f:close() end
  return f ~= nil
end

local function load_library()
  local explicit = os.getenv("KIVRANE_LIBRARY")
  if explicit and explicit ~= "" then
    local ok, lib = pcall(ffi.load, explicit)
    if not ok then error("kivrane: cannot load KIVRANE_LIBRARY=" .. explicit .. ": " .. tostring(lib), 0) end
    return lib
  end
  local here = (debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$")) or "."
  local candidates = {here .. "/libkivrane.so", here .. "/libkivrane.so.0"}
  if exists(here .. "/../../include/kivrane.h") then
    candidates[#candidates + 1] = here .. "/../../build/libkivrane.so"
  end
  for _, path in ipairs(candidates) do
    if exists(path) then return ffi.load(path) end
  end
  local ok, lib = pcall(ffi.load, "libkivrane.so.0")
  if not ok then
    error("kivrane: libkivrane.so not found (set KIVRANE_LIBRARY to its path): " .. tostring(lib), 0)
  end
  return lib
end

local C = load_library()
local M = {library = C}

local function text_of(ptr)
  return ffi.string(ptr)
end

local function enc(value, what)
  if type(value) ~= "string" then
    error("kivrane: " .. (what or "text") .. " must be a string, not " .. type(value), 0)
  end
  if value:find("\0", 1, true) then
    error("kivrane: " .. (what or "text") .. " holds a NUL character", 0)
  end
  return value
end

local function fail(fallback)
  local message = text_of(C.json_last_error())
  error(message ~= "" and message or fallback, 0)
end

local function check(rc, fallback)
  if rc ~= 0 then fail(fallback) end
end

local function text(ptr, fallback)
  local s = text_of(ptr)
  if s == "" then fail(fallback) end
  return s
end

-- A table field cut at limit bytes, which a list must not pass on as whole.
local function cut(s, limit)
  return #s >= limit
end

function M.last_error() return text_of(C.json_last_error()) end

function M.parse(json) check(C.json_parse(enc(json)), "parse failed") end

function M.parse_file(path) check(C.json_parse_file(enc(path, "path")), "parse failed") end

function M.root_type()
  local word = text_of(C.json_root_type())
  if word == "" then error("no document loaded", 0) end
  return word
end

function M.get(path) return text(C.json_get(enc(path, "path")), "get failed") end

-- A string as its own text (unquoted, unescaped); any other value as get
-- gives it. "" is also the empty string, so the error text decides.
function M.get_text(path)
  local s = text_of(C.json_get_text(enc(path, "path")))
  if s == "" and text_of(C.json_last_error()) ~= "" then fail("get failed") end
  return s
end

-- Stores text as a string value at path (no quotes or escapes needed).
function M.set_text(path, s) check(C.json_set_text(enc(path, "path"), enc(s)), "set failed") end

-- Frees the current document; calls that need one then fail with
-- "no document loaded".
function M.unload() C.json_unload() end

function M.set(path, value_json)
  check(C.json_set(enc(path, "path"), enc(value_json, "value")), "set failed")
end

function M.delete(path) check(C.json_delete(enc(path, "path")), "delete failed") end



-- true when the text passes every rule, else false and the first failure's
-- message; then the report, a JSON array text of one entry per rule.
function M.validate(json)
  local ok = C.json_validate(enc(json)) == 0
  local report = text_of(C.json_validate_report_json())
  if report == "[]" then fail("out of memory") end
  return ok, (not ok) and text_of(C.json_last_error()) or nil, report
end

local function rows(count, field, names, limit, what)
  local out = {}
  for i = 0, count - 1 do
    local row = {}
    for _, name in ipairs(names) do
      row[name] = text_of(field(i, name))
      if cut(row[name], 4095) then
        error(what .. ": a path or value of 4095 bytes or more, cut by the library's table", 0)
      end
    end
    out[#out + 1] = row
  end
  if count >= limit then
    error(what .. ": " .. limit .. " rows fill the library's table; there may be more", 0)
  end
  return out
end

-- Differences from the current document (a) to the JSON text (b): an array of
-- {path, type, a, b}.
function M.diff(json)
  check(C.json_diff(enc(json)), "diff failed")
  return rows(C.json_diff_count(), C.json_diff_field, {"path", "type", "a", "b"}, 10000, "diff")
end

function M.merge(json) check(C.json_merge(enc(json)), "merge failed") end

-- Runs a descriptor route into fd; its count.
local function write_to(fd, name, fallback, ...)
  local count = tonumber(C[name](fd, ...))
  if count == -1 then fail(fallback) end
  return count
end

-- Runs a descriptor route into a temporary file; what it wrote.
local function read_back(name, fallback, ...)
  local file = os.tmpname()
  local fd = ffi.C.open(file, O_RDWR + O_CREAT + O_TRUNC + O_CLOEXEC, ffi.new("int", 384))
  if fd < 0 then os.remove(file); error("kivrane: cannot open a temporary file: " .. file, 0) end
  local ok, err = pcall(write_to, fd, name, fallback, ...)
  ffi.C.close(fd)
  local f = io.open(file, "rb")
  local data = f and f:read("*a")
  if f then f:close() end
  os.remove(file)
  if not ok then error(err, 0) end
  return data
end

-- The document as text, of any size: past the 64 MiB of json_format,
-- through the descriptor route.
function M.format(mode)
  mode = enc(mode or "pretty", "mode")
  local s = text_of(C.json_format(mode))
  if s ~= "" then return s end
  if text_of(C.json_last_error()) ~= "output too large (>64MB)" then fail("cannot write the document (out of memory)") end
  return read_back("json_write_fd", "cannot write the document", mode)
end

local function open_for_writing(target)
  local fd = ffi.C.open(enc(target, "file name"), O_WRONLY + O_CREAT + O_TRUNC + O_CLOEXEC, ffi.new("int", 438))
  if fd < 0 then error("cannot open file: " .. target .. " (" .. ffi.string(ffi.C.strerror(ffi.errno())) .. ")", 0) end
  return fd
end

-- Runs a descriptor route into target, an open descriptor or a file name.
local function write_target(target, name, fallback, ...)
  if type(target) == "number" then return write_to(target, name, fallback, ...) end
  local fd = open_for_writing(target)
  local ok, count = pcall(write_to, fd, name, fallback, ...)
  ffi.C.close(fd)
  if not ok then error(count, 0) end
  return count
end

-- Writes the document to a descriptor or a file name; style nil (pretty) or
-- words joined by commas: pretty, minify, sorted, sort-keys, indent=N, tab,
-- newline.
function M.write(target, style)
  write_target(target, "json_write_fd", "cannot write the document", style and enc(style, "style"))
end

-- Saves the document to a file atomically (a temporary file beside it,
-- renamed over it).
function M.save(path, style)
  check(C.json_save_file(enc(path, "path"), style and enc(style, "style")), "cannot save the document")
end

local function csv_flags(shortest_reals) return shortest_reals and 1 or 0 end

-- The array at path ("$" by default) as CSV text: every column, any size;
-- shortest_reals writes reals as JSON does (34.99, not 34.990000000000002).
function M.to_csv(path, shortest_reals)
  return read_back("json_to_csv_fd", "cannot write the CSV text", enc(path or "$", "path"), csv_flags(shortest_reals))
end

-- Writes the CSV text of to_csv to an open descriptor or a file name; the
-- number of rows.
function M.write_csv(target, path, shortest_reals)
  return write_target(target, "json_to_csv_fd", "cannot write the CSV text", enc(path or "$", "path"), csv_flags(shortest_reals))
end

local function csv_read_flags(strings, rename_duplicates)
  return (strings and 1 or 0) + (rename_duplicates and 2 or 0)
end

-- Makes the array of objects read from the CSV text the current document:
-- every column, every field whole, a record a line. strings keeps every
-- field a string; rename_duplicates makes a repeated name NAME_2, ...
function M.from_csv(csv, strings, rename_duplicates)
  local file = os.tmpname()
  local f = assert(io.open(file, "wb"))
  f:write(enc(csv, "csv")); f:close()
  local fd = ffi.C.open(file, O_RDONLY + O_CLOEXEC)
  os.remove(file)
  if fd < 0 then error("kivrane: cannot open a temporary file: " .. file, 0) end
  local rc = C.json_from_csv_fd(fd, csv_read_flags(strings, rename_duplicates))
  ffi.C.close(fd)
  check(rc, "cannot read the CSV text")
end

-- from_csv of a file (by name) or an open descriptor, read to its end.
function M.read_csv(source, strings, rename_duplicates)
  local flags = csv_read_flags(strings, rename_duplicates)
  if type(source) == "number" then
    check(C.json_from_csv_fd(source, flags), "cannot read the CSV text")
  else
    check(C.json_from_csv_file(enc(source, "path"), flags), "cannot read the CSV text")
  end
end

-- Keys ("key"), string values ("value") or both containing pattern: an array
-- of {path, key, value}.
function M.search(pattern, mode)
  check(C.json_search(enc(mode or "both", "mode"), enc(pattern, "pattern")), "search failed")
  return rows(C.json_search_count(), C.json_search_field, {"path", "key", "value"}, 10000, "search")
end

function M.stats() return text(C.json_stats_json(), "cannot measure the document") end

-- The element texts of a minified JSON array text (or the member texts of an
-- object text), at any depth.
local function split_array(raw)
  local elements, depth, start, i, n = {}, 0, 2, 2, #raw
  while i <= n do
    local c = raw:byte(i)
    if c == 34 then -- a string: skip to its closing quote
      i = i + 1
      while true do
        local b = raw:byte(i)
        if b == 92 then i = i + 2 elseif b == 34 then break else i = i + 1 end
      end
    elseif c == 91 or c == 123 then
      depth = depth + 1
    elseif c == 93 or c == 125 then
      if depth == 0 then
        if i > start then elements[#elements + 1] = raw:sub(start, i - 1) end
        break
      end
      depth = depth - 1
    elseif c == 44 and depth == 0 then
      elements[#elements + 1] = raw:sub(start, i - 1)
      start = i + 1
    end
    i = i + 1
  end
  return elements
end

-- The document as one flat JSON object text: every scalar's dotted path
-- ("a.b[0]") to its value. The library lists at most 10000 leaves: a document
-- with more raises rather than give part of them.
function M.flatten()
  local flat = text(C.json_flatten(), "cannot write the flattened object (out of memory)")
  if #flat > 40000 and #split_array(flat) >= 10000 then
    error("flatten: 10000 leaves fill the library's table; there may be more", 0)
  end
  return flat
end

local function run_query(q)
  check(C.json_query(enc(q, "query")), "query failed")
  if C.json_query_count() >= 4000 then
    error("query: 4000 results fill the library's table; there may be more", 0)
  end
  return text(C.json_query_raw(), "cannot write the query results (out of memory)")
end

-- Runs a query: an array of {path, value}, each value whole as JSON text.
function M.query(q)
  local values, out = split_array(run_query(q)), {}
  for i, value in ipairs(values) do
    out[i] = {path = text_of(C.json_query_field(i - 1, "path")), value = value}
  end
  return out
end

-- Runs a query: every result value in one JSON array text.
function M.query_raw(q) return run_query(q) end

M.version = ffi.string(C.json_version())

return M
