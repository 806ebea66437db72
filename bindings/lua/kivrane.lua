-- SPDX-License-Identifier: MIT
-- kivrane for LuaJIT: JSON documents through the C library and nothing but
-- LuaJIT's ffi. The module's functions work on the library's process-wide
-- document; kivrane.new() makes one of its own with the same functions as
-- methods (doc:parse(text), doc:get(path)), freed by doc:close() or when
-- collected.
--
--   local kivrane = require("kivrane")
--   kivrane.parse('{"a":{"b":[7]}}')
--   kivrane.get("$.a.b[0]")                 --> "7"
--   local ok, message = pcall(kivrane.get, "$.x")   --> false, "path not found: $.x"
--
-- Every failure raises a Lua error whose value is the library's message, as it
-- stands (no position prefixed): a string, so that code comparing it goes on
-- working. The library's error code of the latest failure comes from
-- last_error_code() (doc:last_error_code()) as its C name
-- ("KIVRANE_ERR_NOT_FOUND", ...; nil after a success), read after the
-- pcall as last_error() is. Texts are Lua strings, copied out of the
-- library before the next call. A text holding a NUL byte is refused, since
-- the library would read only up to it. Rows come back as arrays of tables,
-- every row with each text whole, handed over by the library's row callback,
-- or one by one from the iter_ functions, which make every row at their call
-- and keep them (the memory of the array) until handed out:
--   for r in kivrane.iter_query("$.items[]") do print(r.path, r.value) end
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
  {"int json_parse_opts(const char *text, int flags)", -1},
  {"int json_parse_file_opts(const char *path, int flags)", -1},
  {"const char *json_root_type(void)", nil},
  {"const char *json_get(const char *path)", ""},
  {"const char *json_extract(const char *path)", ""},
  {"const char *json_pointer_get(const char *pointer)", ""},
  {"const char *json_pointer_path(const char *pointer)", ""},
  {"int json_set(const char *path, const char *value_json)", -1},
  {"int json_replace(const char *path, const char *value_json)", -1},
  {"int json_append(const char *path, const char *value_json)", -1},
  {"int json_delete(const char *path)", -1},
  {"const char *json_format(const char *mode)", ""},
  {"int json_validate(const char *text)", -1},
  {"const char *json_validate_report_json(void)", nil},
  {"int json_diff(const char *text)", -1},
  {"int json_diff_count(void)", nil},
  {"const char *json_diff_field(int index, const char *field)", nil},
  {"int json_merge(const char *text)", -1},
  {"int json_patch(const char *patch)", -1},
  {"int json_merge_patch(const char *patch)", -1},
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
  {"const char *json_get_long_path(const char *path)", ""},
  {"int json_set_text(const char *path, const char *text)", -1},
  {"const char *json_version(void)", nil},
  {"void json_unload(void)", nil},
  {"long long json_to_csv_fd(int fd, const char *path, int flags)", -1},
  {"int json_parse_fd(int fd)", -1},
  {"int json_parse_fd_opts(int fd, int flags)", -1},
  {"int json_validate_fd(int fd)", -1},
  {"int json_write_fd(int fd, const char *style)", -1},
  {"int json_get_fd(int fd, const char *path, const char *style)", -1},
  {"int json_save_file(const char *path, const char *style)", -1},
  {"int json_from_csv_fd(int fd, int flags)", -1},
  {"int json_from_csv_file(const char *path, int flags)", -1},
  {"long long json_query_fd(int fd, const char *query)", -1},
  {"long long json_jsonpath_fd(int fd, const char *expr)", -1},
  {"long long json_search_fd(int fd, const char *mode, const char *pattern)", -1},
  {"long long json_diff_fd(int fd, const char *text)", -1},
  {"long long json_diff_patch_fd(int fd, const char *text)", -1},
  {"long long json_flatten_flags_fd(int fd, int flags)", -1},
  {"int json_unflatten(const char *text)", -1},
  {"long long json_flatten_fd(int fd)", -1},
  {"long long json_flatten_object_fd(int fd)", -1},
  {"int json_last_error_code(void)", nil},
  {"long long json_query_each(const char *query, kivrane_row_fn fn, void *ctx)", -1},
  {"long long json_search_each(const char *mode, const char *pattern, kivrane_row_fn fn, void *ctx)", -1},
  {"long long json_diff_each(const char *text, kivrane_row_fn fn, void *ctx)", -1},
  {"long long json_flatten_each(kivrane_row_fn fn, void *ctx)", -1},
  {"long long json_jsonpath_each(const char *expr, kivrane_row_fn fn, void *ctx)", -1},
}
-- Each json_ call but json_version has a twin on a document of its own,
-- kivrane_VERB(kivrane_doc *d, ...); the error text and code are named apart.
local TWIN = {json_last_error = "kivrane_error", json_last_error_code = "kivrane_error_code"}
local NO_TWIN = {json_version = true}

-- A second load of this file (dofile) meets the declarations already made.
pcall(ffi.cdef, [[
typedef struct kivrane_doc kivrane_doc;
typedef struct kivrane_row {
  int kind;
  const char *path; size_t path_len;
  const char *key; size_t key_len;
  const char *value; size_t value_len;
  const char *a; size_t a_len;
  const char *b; size_t b_len;
} kivrane_row;
typedef int (*kivrane_row_fn)(void *ctx, const kivrane_row *row);
kivrane_doc *kivrane_doc_new(void);
void kivrane_doc_free(kivrane_doc *d);
]])
for _, entry in ipairs(API) do
  pcall(ffi.cdef, entry[1] .. ";")
  local name = entry[1]:match("(json_[%w_]+)%(")
  if not NO_TWIN[name] then
    local twin = TWIN[name] or ("kivrane_" .. name:sub(#"json_" + 1))
    pcall(ffi.cdef, (entry[1]:gsub("json_[%w_]+%((.-)%)$", function(params)
      return twin .. "(kivrane_doc *d" .. ((params == "void") and "" or (", " .. params)) .. ")"
    end)) .. ";")
  end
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

local lib = load_library()
local M = {library = lib}

local function text_of(ptr)
  return ffi.string(ptr)
end

-- The library's error codes (kivrane_doc.h) by number, as their C names.
local CODE_NAMES = {"KIVRANE_ERR_NOT_FOUND", "KIVRANE_ERR_ARGUMENT", "KIVRANE_ERR_PARSE", "KIVRANE_ERR_TYPE",
  "KIVRANE_ERR_TOO_LARGE", "KIVRANE_ERR_MEMORY", "KIVRANE_ERR_IO", "KIVRANE_ERR_NO_DOCUMENT",
  "KIVRANE_ERR_INTERNAL", "KIVRANE_ERR_OTHER"}

-- ---- rows through the library's callback
-- One callback serves every call: it hands each row to the sink of the call
-- in progress (a call from inside another's sink keeps that one's).
local sink
local function on_row(_, row)
  local ok, made = pcall(sink.make, row)
  if not ok then
    sink.error = made -- raised by the call, once the walk has stopped
    return 1
  end
  local rows = sink.rows
  rows[#rows + 1] = made
  return 0
end
local ON_ROW = ffi.cast("kivrane_row_fn", on_row)

local function row_text(ptr, size)
  return size == 0 and "" or ffi.string(ptr, size)
end

local DIFF_TYPES = {[4] = "added", [5] = "removed", [6] = "changed"}
local SEARCH_VALUE = 3

local function enc(value, what)
  if type(value) ~= "string" then
    error("kivrane: " .. (what or "text") .. " must be a string, not " .. type(value), 0)
  end
  if value:find("\0", 1, true) then
    error("kivrane: " .. (what or "text") .. " holds a NUL character", 0)
  end
  return value
end

-- The module's functions over C, a table of the json_ calls: the library's
-- own, on the process-wide document, or a document's twins of them.
local function document_api(C)
  local M = {}
  local function fail(fallback)
    local message = text_of(C.json_last_error())
    error(message ~= "" and message or fallback, 0)
  end

  local function check(rc, fallback)
    if rc ~= 0 then fail(fallback) end
  end

  -- Every row of an _each call, each made into its record by make.
  local function each(name, make, fallback, ...)
    local outer = sink
    local mine = {rows = {}, make = make}
    sink = mine
    local ok, given = pcall(C[name], ...)
    sink = outer
    if not ok then error(given, 0) end
    if mine.error ~= nil then error(mine.error, 0) end
    given = tonumber(given)
    if given == -1 then fail(fallback) end
    if given < -1 then error("rows stopped", 0) end -- only our callback stops a walk
    return mine.rows
  end
  -- A Lua function that calls into C which calls back into Lua must not run
  -- compiled.
  jit.off(each)

  -- The rows already made, one by one; each let go once handed out.
  local function hand_out(rows)
    local i = 0
    return function()
      i = i + 1
      local row = rows[i]
      rows[i] = nil
      return row
    end
  end

  local function path_value_row(r)
    return {path = row_text(r.path, r.path_len), value = row_text(r.value, r.value_len)}
  end

  local function text(ptr, fallback)
    local s = text_of(ptr)
    if s == "" then fail(fallback) end
    return s
  end

  -- fd as the C int the library takes. The ffi would cut a fraction off (1.9
  -- is 1) and wrap a number past the range to another descriptor, so anything
  -- but an integer within it is refused before the call. An integer cdata
  -- (1LL) is taken as its number.
  local function descriptor(fd)
    local n = type(fd) == "cdata" and tonumber(fd) or fd
    if type(n) ~= "number" then error("kivrane: a descriptor must be a number, not " .. type(fd), 0) end
    if n ~= math.floor(n) or n < -2147483648 or n > 2147483647 then
      error("kivrane: descriptor " .. tostring(fd) .. " is not an integer within the range of a C int", 0)
    end
    return n
  end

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
    if type(target) == "number" then return write_to(descriptor(target), name, fallback, ...) end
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

  -- Writes the value at path to a descriptor or a file name in a style of
  -- write, of any size.
  function M.write_value(target, path, style)
    write_target(target, "json_get_fd", "cannot write the value", enc(path, "path"), style and enc(style, "style"))
  end

  -- Saves the document to a file atomically (a temporary file beside it,
  -- renamed over it).
  function M.save(path, style)
    check(C.json_save_file(enc(path, "path"), style and enc(style, "style")), "cannot save the document")
  end

  local ESCAPES = {['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t"}

  local function utf8_of(cp)
    if cp < 0x80 then return string.char(cp) end
    if cp < 0x800 then return string.char(0xC0 + math.floor(cp / 64), 0x80 + cp % 64) end
    if cp < 0x10000 then
      return string.char(0xE0 + math.floor(cp / 4096), 0x80 + math.floor(cp / 64) % 64, 0x80 + cp % 64)
    end
    return string.char(0xF0 + math.floor(cp / 262144), 0x80 + math.floor(cp / 4096) % 64,
                       0x80 + math.floor(cp / 64) % 64, 0x80 + cp % 64)
  end

  -- The text of a JSON string (quotes included in s).
  local function json_string(s)
    if not s:find("\\", 1, true) then return s:sub(2, -2) end
    local out, i, n = {}, 2, #s - 1
    while i <= n do
      local j = s:find("\\", i, true)
      if not j or j > n then out[#out + 1] = s:sub(i, n); break end
      out[#out + 1] = s:sub(i, j - 1)
      local c = s:sub(j + 1, j + 1)
      if c == "u" then
        local cp = tonumber(s:sub(j + 2, j + 5), 16)
        i = j + 6
        if cp >= 0xD800 and cp <= 0xDBFF and s:sub(i, i + 1) == "\\u" then
          local low = tonumber(s:sub(i + 2, i + 5), 16)
          if low >= 0xDC00 and low <= 0xDFFF then
            cp, i = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00), i + 6
          end
        end
        out[#out + 1] = utf8_of(cp)
      else
        out[#out + 1] = ESCAPES[c]
        i = j + 2
      end
    end
    return table.concat(out)
  end

  function M.last_error() return text_of(C.json_last_error()) end

  -- The name of the library's error code of the latest failure; nil after a success.
  function M.last_error_code() return CODE_NAMES[C.json_last_error_code()] end

  -- The loaders keep every number as it is written: an integer beyond 64 bits
  -- or a number beyond a double's range is printed back as its own digits.
  local EXACT_NUMBERS = 1
  local STYLE_FLAGS = {bom = 2, comments = 4, json5 = 8}

  -- The loader's flags for style ("bom", "comments", "json5", joined by commas).
  local function read_flags(style)
    local flags = EXACT_NUMBERS
    if style == nil then return flags end
    for word in (style .. ","):gmatch("([^,]*),") do
      local f = STYLE_FLAGS[word]
      if not f then error("unknown read style word: " .. word .. " (use bom|comments|json5)", 0) end
      if flags % (2 * f) < f then flags = flags + f end
    end
    return flags
  end

  -- style ("bom", "comments", "json5", joined by commas) takes in more than JSON.
  function M.parse(json, style) check(C.json_parse_opts(enc(json), read_flags(style)), "parse failed") end

  function M.parse_file(path) check(C.json_parse_file_opts(enc(path, "path"), EXACT_NUMBERS), "parse failed") end

  -- Makes everything the descriptor yields from its position to its end the
  -- current document.
  function M.parse_fd(fd, style) check(C.json_parse_fd_opts(descriptor(fd), read_flags(style)), "parse failed") end

  function M.root_type()
    local word = text_of(C.json_root_type())
    if word == "" then fail("no document loaded") end
    return word
  end

  function M.get(path) return text(C.json_get_long_path(enc(path, "path")), "get failed") end

  local TOO_LARGE = "output too large (>64MB)"

  -- The value at path as minified JSON text of any size: json_get's text, or
  -- past its 64 MiB the same text through the descriptor route.
  local function whole(path)
    local s = text_of(C.json_get(path))
    if s ~= "" then return s end
    if text_of(C.json_last_error()) ~= TOO_LARGE then fail("get failed") end
    return read_back("json_get_fd", "get failed", path, "minify")
  end
  -- The JSON text of the value a JSON Pointer names, and the path naming it.
  function M.pointer_get(p) return text(C.json_pointer_get(enc(p, "pointer")), "pointer not found") end
  function M.pointer_path(p) return text(C.json_pointer_path(enc(p, "pointer")), "bad pointer") end

  -- A string as its own text (unquoted, unescaped); any other value as get
  -- gives it; of any size. "" is also the empty string, so the error text decides.
  function M.get_text(path)
    local p = enc(path, "path")
    local s = text_of(C.json_get_text(p))
    if s == "" and text_of(C.json_last_error()) ~= "" then
      if text_of(C.json_last_error()) ~= TOO_LARGE then fail("get failed") end
      -- The NUL check comes before the size one: a string here holds none.
      local json = whole(p)
      return json:sub(1, 1) == '"' and json_string(json) or json
    end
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

  -- As set, but a last index replaces the element there.
  function M.replace(path, value_json)
    check(C.json_replace(enc(path, "path"), enc(value_json, "value")), "replace failed")
  end

  -- value_json at the end of the array at path; nothing is made on the way.
  function M.append(path, value_json)
    check(C.json_append(enc(path, "path"), enc(value_json, "value")), "append failed")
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

  -- validate on everything the descriptor fd yields from its position to its
  -- end (a file's text checked without a copy); errors where no report can be
  -- made ("NUL byte at offset N (not a text)", "read failed: REASON").
  function M.validate_fd(fd)
    local ok = C.json_validate_fd(descriptor(fd)) == 0
    local report = text_of(C.json_validate_report_json())
    if report == "[]" then fail("out of memory") end
    return ok, (not ok) and text_of(C.json_last_error()) or nil, report
  end

  -- Every difference from the current document (a) to the JSON text (b): an
  -- array of {path, type, a, b}, each text whole ("" for the side that has
  -- nothing). iter_diff gives them one by one: for e in kivrane.iter_diff(t) do.
  function M.diff(json)
    return each(("json_diff_each"), function(r)
      return {path = row_text(r.path, r.path_len), type = DIFF_TYPES[r.kind], a = row_text(r.a, r.a_len),
              b = row_text(r.b, r.b_len)}
    end, "diff failed", enc(json), ON_ROW, nil)
  end
  function M.iter_diff(json) return hand_out(M.diff(json)) end

  -- The JSON Patch (its text) that turns the current document into json.
  function M.diff_patch(json) return read_back("json_diff_patch_fd", "diff failed", enc(json)) end
  function M.merge(json) check(C.json_merge(enc(json)), "merge failed") end
  -- A JSON Patch (its JSON text), every operation or none.
  function M.patch(json) check(C.json_patch(enc(json)), "patch failed") end
  -- A JSON Merge Patch (its JSON text): a null removes its member.
  function M.merge_patch(json) check(C.json_merge_patch(enc(json)), "patch failed") end

  -- The flag bits naming a CSV delimiter (nil: the comma): one ASCII
  -- character (the library refuses those that would make the text
  -- ambiguous, a quote say).
  local function delimiter_bits(delimiter)
    if delimiter == nil then return 0 end
    if type(delimiter) ~= "string" then
      error("kivrane: delimiter must be a string, not " .. type(delimiter), 0)
    end
    local c = #delimiter == 1 and delimiter:byte() or -1
    if not (c > 0 and c < 0x80) then
      error(string.format("kivrane: delimiter must be one ASCII character, not %q", delimiter), 0)
    end
    return c * 256
  end

  -- Reals as JSON writes them unless shortest_reals is false.
  local function csv_flags(shortest_reals, delimiter)
    return (shortest_reals == false and 0 or 1) + delimiter_bits(delimiter)
  end

  -- The array at path ("$" by default) as CSV text: every column, any size;
  -- reals as the tool's to-csv writes them (34.99, not 34.990000000000002),
  -- or json_to_csv's printf form with shortest_reals false. delimiter: the
  -- one ASCII character between fields ("\t" for TSV), a comma by default; a
  -- field holding it is quoted.
  function M.to_csv(path, shortest_reals, delimiter)
    return read_back("json_to_csv_fd", "cannot write the CSV text", enc(path or "$", "path"),
                     csv_flags(shortest_reals, delimiter))
  end

  -- Writes the CSV text of to_csv to an open descriptor or a file name; the
  -- number of rows.
  function M.write_csv(target, path, shortest_reals, delimiter)
    return write_target(target, "json_to_csv_fd", "cannot write the CSV text", enc(path or "$", "path"),
                        csv_flags(shortest_reals, delimiter))
  end

  local function csv_read_flags(strings, rename_duplicates, json_types, delimiter)
    return (strings and 1 or 0) + (rename_duplicates and 2 or 0) + (json_types and 16 or 0) + delimiter_bits(delimiter)
  end

  -- Makes the array of objects read from the CSV text the current document:
  -- every column, every field whole, a record a line. strings keeps every
  -- field a string; rename_duplicates makes a repeated name NAME_2, ...
  -- json_types: a field is a number, true, false or null only as that JSON
  -- literal whole (02134 stays "02134"). delimiter splits fields, as to_csv
  -- takes it.
  function M.from_csv(csv, strings, rename_duplicates, json_types, delimiter)
    local flags = csv_read_flags(strings, rename_duplicates, json_types, delimiter)
    local file = os.tmpname()
    local f = assert(io.open(file, "wb"))
    f:write(enc(csv, "csv")); f:close()
    local fd = ffi.C.open(file, O_RDONLY + O_CLOEXEC)
    os.remove(file)
    if fd < 0 then error("kivrane: cannot open a temporary file: " .. file, 0) end
    local rc = C.json_from_csv_fd(fd, flags)
    ffi.C.close(fd)
    check(rc, "cannot read the CSV text")
  end

  -- from_csv of a file (by name) or an open descriptor, read to its end.
  function M.read_csv(source, strings, rename_duplicates, json_types, delimiter)
    local flags = csv_read_flags(strings, rename_duplicates, json_types, delimiter)
    if type(source) == "number" then
      check(C.json_from_csv_fd(descriptor(source), flags), "cannot read the CSV text")
    else
      check(C.json_from_csv_file(enc(source, "path"), flags), "cannot read the CSV text")
    end
  end

  -- Keys ("key"), string values ("value") or both containing pattern: an array
  -- of every {path, key, value}, each text whole; iter_search one by one.
  function M.search(pattern, mode)
    return each(("json_search_each"), function(r)
      local value = row_text(r.value, r.value_len)
      -- A key hit carries the member's JSON text, a value hit the string itself.
      return {path = row_text(r.path, r.path_len), key = row_text(r.key, r.key_len),
              value = r.kind == SEARCH_VALUE and json_string(value) or value}
    end, "search failed", enc(mode or "both", "mode"), enc(pattern, "pattern"), ON_ROW, nil)
  end
  function M.iter_search(pattern, mode) return hand_out(M.search(pattern, mode)) end

  function M.stats() return text(C.json_stats_json(), "cannot measure the document") end

  -- The document as one flat JSON object text of every leaf's path ("a.b[0]",
  -- ["key"] steps where a plain step cannot name a key), of any size; with
  -- keep_empty, empty arrays and objects are leaves too (unflatten reads it back).
  function M.flatten(keep_empty)
    if keep_empty then
      return (read_back("json_flatten_flags_fd", "cannot flatten the document", 1):gsub("\n$", ""))
    end
    return (read_back("json_flatten_object_fd", "cannot flatten the document"):gsub("\n$", ""))
  end

  -- Makes the document a flattened object stands for the current document.
  function M.unflatten(json) check(C.json_unflatten(enc(json)), "cannot unflatten") end

  -- Every scalar in document order as {path, value}, one by one.
  function M.iter_flatten()
    return hand_out(each(("json_flatten_each"), path_value_row, "cannot flatten the document", ON_ROW, nil))
  end

  -- Runs a query: one by one, each {path, value} with the value whole as JSON
  -- text and a path that get reads back.
  function M.query(q)
    return each(("json_query_each"), path_value_row, "query failed", enc(q, "query"), ON_ROW, nil)
  end
  function M.iter_query(q) return hand_out(M.query(q)) end

  -- Runs a query: every result value in one JSON array text.
  function M.query_raw(q)
    local values = {}
    for _, r in ipairs(M.query(q)) do values[#values + 1] = r.value end
    return "[" .. table.concat(values, ",") .. "]"
  end

  -- Runs a JSONPath expression as RFC 9535 defines it: an array of its nodes
  -- as {path, value}, the path normalized as the RFC writes it ($['a'][0]) and
  -- the value whole as JSON text, in the nodelist's order; iter_jsonpath one
  -- by one. Raises "jsonpath: WHAT at offset N" for an expression the RFC refuses.
  function M.jsonpath(expr)
    return each(("json_jsonpath_each"), path_value_row, "jsonpath failed", enc(expr, "expression"), ON_ROW, nil)
  end
  function M.iter_jsonpath(expr) return hand_out(M.jsonpath(expr)) end
  return M
end

-- The module's functions, on the process-wide document.
for name, fn in pairs(document_api(lib)) do M[name] = fn end

-- A document of its own, none loaded at first, with the module's functions
-- as methods. Its handle is freed by doc:close() (after which its methods
-- raise "kivrane: the document is closed") or when the document is
-- collected. Documents are independent of each other and of the module's.
function M.new()
  local handle = lib.kivrane_doc_new()
  if handle == nil then error("out of memory", 0) end
  handle = ffi.gc(handle, lib.kivrane_doc_free)
  local doc = {}
  local twins = setmetatable({}, {__index = function(t, name)
    local twin = lib[TWIN[name] or ("kivrane_" .. name:sub(#"json_" + 1))]
    -- Each holds doc, so a method kept after the document is dropped keeps its handle.
    local fn = function(...)
      if doc.closed then error("kivrane: the document is closed", 0) end
      return twin(handle, ...)
    end
    -- A call that calls back into Lua must not run compiled.
    if name:match("_each$") then jit.off(fn) end
    t[name] = fn
    return fn
  end})
  for name, fn in pairs(document_api(twins)) do
    doc[name] = function(_, ...) return fn(...) end
  end
  function doc:close()
    if self.closed then return end
    self.closed = true
    ffi.gc(handle, nil)
    lib.kivrane_doc_free(handle)
  end
  return doc
end

M.version = ffi.string(lib.json_version())

return M
