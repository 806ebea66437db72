// SPDX-License-Identifier: MIT
// JSONPath as RFC 9535 defines it, through json_jsonpath_fd: the RFC's own
// examples with their normalized paths, the grammar's refusals with their
// offsets, the type rules of function expressions, and the I-Regexp engine.
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "jsonpath.h"
#include "kivrane_stream.h"
#include "support.h"

namespace {

// The rows of expr on the current document as "PATH VALUE" lines (the path
// decoded from its JSON string, the value minified), or "error: MESSAGE".
std::string run(const std::string &expr) {
    // The rows go to an unnamed in-memory file, so nothing has to be cleaned up on disk. It
    // disappears when its last descriptor is closed, which is why the text is read back before
    // close().
    int fd = memfd_create("kr_jsonpath", 0);
    // Faults of the harness or of the row format come back as text in angle brackets. No expected
    // result in the tables begins with '<', so such a fault shows up as a failed comparison with
    // its cause in the message.
    if (fd < 0) return "<memfd failed>";
    // The return value is the number of rows, or negative on failure, when the reason is in
    // kr_test_error(). The expression is passed as a C string and so ends at its first NUL byte.
    long long n = json_jsonpath_fd(fd, expr.c_str());
    std::string text = kr_test_file_text(fd);
    close(fd);
    // A failing call must leave the file empty. If rows had been written before the error, the
    // prefix becomes "error with output: ", which no test expects, so the refusal tests also check
    // that a failure writes no partial result.
    if (n < 0) return text.empty() ? "error: " + kr_test_error() : "error with output: " + kr_test_error();
    std::string out;
    long long rows = 0;
    size_t at = 0;
    // A query that selects nothing leaves the text empty: the loop is skipped, out stays "" and
    // rows stays 0, which must then equal n. That is how the cases whose expected text is "" pass.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The last row needs its line feed too. Text left over after the final line feed is
        // reported instead of being taken for a row.
        if (end == std::string::npos) return "<row without a line feed>";
        // The length excludes the line feed, and flags of 0 ask for strict JSON, so a row with a
        // trailing comma, or with two values on it, is refused here.
        yyjson_doc *d = yyjson_read(text.data() + at, end - at, 0);
        if (!d) return "<row not JSON>";
        yyjson_val *root = yyjson_doc_get_root(d);
        // With flags of 0 the value is written minified, which gives expectations without blanks
        // even where the document has them. The string is a separate heap allocation that the
        // caller frees. A row without a "value" member gives a null pointer, shown below as "<no
        // value>".
        char *v = yyjson_val_write(yyjson_obj_get(root, "value"), 0, nullptr);
        yyjson_val *p = yyjson_obj_get(root, "path");
        out += std::string(yyjson_get_str(p), yyjson_get_len(p)) + " " + (v ? v : "<no value>") + "\n";
        free(v);
        // The path string points into the parsed row, so it has to be copied into out before the
        // row's document is freed.
        yyjson_doc_free(d);
        at = end + 1;
        rows++;
    }
    // The count returned must agree with the lines written. It counts rows and not distinct nodes:
    // "$[0, 0]" selects the same element twice, so it has to return 2 and write two equal lines.
    if (rows != n) return "<" + std::to_string(n) + " rows counted, " + std::to_string(rows) + " written>";
    return out;
}

// The line breaks inside the raw string are plain JSON whitespace. The two book filters keep
// different pairs: isbn is present in books 2 and 3, while a price under 10 holds for books 0 and
// 2 (8.95 and 8.99). A filter that ignored its condition could not pass both.
const char *const kStore = R"({"store":{"book":[
 {"category":"reference","author":"Nigel Rees","title":"Sayings of the Century","price":8.95},
 {"category":"fiction","author":"Evelyn Waugh","title":"Sword of Honour","price":12.99},
 {"category":"fiction","author":"Herman Melville","title":"Moby Dick","isbn":"0-553-21311-3","price":8.99},
 {"category":"fiction","author":"J. R. R. Tolkien","title":"The Lord of the Rings","isbn":"0-395-19395-8","price":22.99}],
 "bicycle":{"color":"red","price":399}}})";
// Apart from o, these member names hold a blank, a dot, a quote or an at sign, so they can be
// reached by bracketed string literals but not by the dot shorthand. The quote also shows the
// escaping in a normalized path: the name ' comes back as ['\''].
const char *const kNames = R"({"o":{"j j":{"k.k":3}},"'":{"@":2}})";
const char *const kWild = R"({"o":{"j":1,"k":2},"a":[5,3]})";
// Two elements are enough to test both ends: index 1 and index -2 are the last that exist, while 2
// and -3 fall just outside and give an empty result, not an error.
const char *const kPair = R"(["a","b"])";
// Seven elements, at indexes 0 to 6, serve the slice cases. In "$[:-8:-3]" the end is -8 + 7 = -1,
// one below the first index, so stepping down from 6 gives 6, 3 and 0. With "$[100:0:-3]" the
// start is brought back to 6 and the end 0 is excluded, which leaves 6 and 3.
const char *const kSeven = R"(["a","b","c","d","e","f","g"])";
// Indexes 0 to 5 of a are numbers and 6 to 9 are objects with a member b. The one whose b is {}
// separates an existence test from the others: "?@.b" keeps index 8, but match(), search() and a
// comparison with a string drop it. "kilo" separates match(), which must cover the whole string,
// from search().
const char *const kFilter = R"({"a":[3,5,1,2,4,6,{"b":"j"},{"b":"k"},{"b":{}},{"b":"kilo"}],
 "o":{"p":1,"q":2,"r":3,"s":5,"t":{"u":6}},"e":"f"})";
// Objects inside an array inside an array pin down the order of a descendant walk. In the "$..[*]"
// case the children of $['a'][2] are both listed before the members of either of them, so
// $['a'][2][1] comes ahead of $['a'][2][0]['j'].
const char *const kDesc = R"({"o":{"j":1,"k":2},"a":[5,3,[{"j":4},{"k":6}]]})";
// A member whose value is null exists, and one that is missing does not. So "$.a" gives a row with
// null, and "$.b[?@==null]" keeps its element, while "$.c[?@.d==null]" keeps nothing because d is
// absent. The member named null checks that the word is an ordinary name after a dot.
const char *const kNulls = R"({"a":null,"b":[null],"c":[{}],"null":1})";

// One row of a test table. The fields are bare pointers that own nothing, so the text must outlive
// the run, as string literals do. A want of "" stands for a valid query that selects nothing; a
// refusal would read "error: ..." instead.
struct node_case {
    const char *doc;
    const char *expr;
    const char *want; // "PATH VALUE" lines
};

// The RFC's tables of examples, each query with its result and its
// normalized paths (members in document order, where the RFC allows any).
const node_case kRfcCases[] = {
    // the overview
    {kStore, "$.store.book[*].author",
     "$['store']['book'][0]['author'] \"Nigel Rees\"\n$['store']['book'][1]['author'] \"Evelyn Waugh\"\n"
     "$['store']['book'][2]['author'] \"Herman Melville\"\n$['store']['book'][3]['author'] \"J. R. R. Tolkien\"\n"},
    {kStore, "$..author",
     "$['store']['book'][0]['author'] \"Nigel Rees\"\n$['store']['book'][1]['author'] \"Evelyn Waugh\"\n"
     "$['store']['book'][2]['author'] \"Herman Melville\"\n$['store']['book'][3]['author'] \"J. R. R. Tolkien\"\n"},
    {kStore, "$.store..price",
     "$['store']['book'][0]['price'] 8.95\n$['store']['book'][1]['price'] 12.99\n$['store']['book'][2]['price'] 8.99\n"
     "$['store']['book'][3]['price'] 22.99\n$['store']['bicycle']['price'] 399\n"},
    {kStore, "$..book[2].author", "$['store']['book'][2]['author'] \"Herman Melville\"\n"},
    {kStore, "$..book[2].publisher", ""},
    {kStore, "$..book[-1].title", "$['store']['book'][3]['title'] \"The Lord of the Rings\"\n"},
    {kStore, "$..book[0,1].price", "$['store']['book'][0]['price'] 8.95\n$['store']['book'][1]['price'] 12.99\n"},
    {kStore, "$..book[:2].price", "$['store']['book'][0]['price'] 8.95\n$['store']['book'][1]['price'] 12.99\n"},
    {kStore, "$..book[?@.isbn].title",
     "$['store']['book'][2]['title'] \"Moby Dick\"\n$['store']['book'][3]['title'] \"The Lord of the Rings\"\n"},
    {kStore, "$..book[?@.price<10].title",
     "$['store']['book'][0]['title'] \"Sayings of the Century\"\n$['store']['book'][2]['title'] \"Moby Dick\"\n"},
    {kStore, "$.store.*.color", "$['store']['bicycle']['color'] \"red\"\n"},
    // root
    {R"({"k":"v"})", "$", "$ {\"k\":\"v\"}\n"},
    // name selectors
    {kNames, "$.o['j j']", "$['o']['j j'] {\"k.k\":3}\n"},
    {kNames, "$.o['j j']['k.k']", "$['o']['j j']['k.k'] 3\n"},
    {kNames, "$.o[\"j j\"][\"k.k\"]", "$['o']['j j']['k.k'] 3\n"},
    {kNames, "$[\"'\"][\"@\"]", "$['\\'']['@'] 2\n"},
    // wildcards
    {kWild, "$[*]", "$['o'] {\"j\":1,\"k\":2}\n$['a'] [5,3]\n"},
    {kWild, "$.o[*]", "$['o']['j'] 1\n$['o']['k'] 2\n"},
    {kWild, "$.o[*, *]", "$['o']['j'] 1\n$['o']['k'] 2\n$['o']['j'] 1\n$['o']['k'] 2\n"},
    {kWild, "$.a[*]", "$['a'][0] 5\n$['a'][1] 3\n"},
    // indexes
    {kPair, "$[1]", "$[1] \"b\"\n"},
    {kPair, "$[-2]", "$[0] \"a\"\n"},
    {kPair, "$[2]", ""},
    {kPair, "$[-3]", ""},
    // slices
    {kSeven, "$[1:3]", "$[1] \"b\"\n$[2] \"c\"\n"},
    {kSeven, "$[5:]", "$[5] \"f\"\n$[6] \"g\"\n"},
    {kSeven, "$[1:5:2]", "$[1] \"b\"\n$[3] \"d\"\n"},
    {kSeven, "$[5:1:-2]", "$[5] \"f\"\n$[3] \"d\"\n"},
    {kSeven, "$[::-1]", "$[6] \"g\"\n$[5] \"f\"\n$[4] \"e\"\n$[3] \"d\"\n$[2] \"c\"\n$[1] \"b\"\n$[0] \"a\"\n"},
    // filters
    {kFilter, "$.a[?@.b == 'kilo']", "$['a'][9] {\"b\":\"kilo\"}\n"},
    {kFilter, "$.a[?(@.b == 'kilo')]", "$['a'][9] {\"b\":\"kilo\"}\n"},
    {kFilter, "$.a[?@>3.5]", "$['a'][1] 5\n$['a'][4] 4\n$['a'][5] 6\n"},
    {kFilter, "$.a[?@.b]",
     "$['a'][6] {\"b\":\"j\"}\n$['a'][7] {\"b\":\"k\"}\n$['a'][8] {\"b\":{}}\n$['a'][9] {\"b\":\"kilo\"}\n"},
    {kFilter, "$[?@.*]",
     "$['a'] [3,5,1,2,4,6,{\"b\":\"j\"},{\"b\":\"k\"},{\"b\":{}},{\"b\":\"kilo\"}]\n"
     "$['o'] {\"p\":1,\"q\":2,\"r\":3,\"s\":5,\"t\":{\"u\":6}}\n"},
    {kFilter, "$[?@[?@.b]]", "$['a'] [3,5,1,2,4,6,{\"b\":\"j\"},{\"b\":\"k\"},{\"b\":{}},{\"b\":\"kilo\"}]\n"},
    {kFilter, "$.o[?@<3, ?@<3]", "$['o']['p'] 1\n$['o']['q'] 2\n$['o']['p'] 1\n$['o']['q'] 2\n"},
    {kFilter, "$.a[?@<2 || @.b == \"k\"]", "$['a'][2] 1\n$['a'][7] {\"b\":\"k\"}\n"},
    {kFilter, "$.a[?match(@.b, \"[jk]\")]", "$['a'][6] {\"b\":\"j\"}\n$['a'][7] {\"b\":\"k\"}\n"},
    {kFilter, "$.a[?search(@.b, \"[jk]\")]",
     "$['a'][6] {\"b\":\"j\"}\n$['a'][7] {\"b\":\"k\"}\n$['a'][9] {\"b\":\"kilo\"}\n"},
    {kFilter, "$.o[?@>1 && @<4]", "$['o']['q'] 2\n$['o']['r'] 3\n"},
    {kFilter, "$.o[?@.u || @.x]", "$['o']['t'] {\"u\":6}\n"},
    {kFilter, "$.a[?@.b == $.x]", "$['a'][0] 3\n$['a'][1] 5\n$['a'][2] 1\n$['a'][3] 2\n$['a'][4] 4\n$['a'][5] 6\n"},
    {kFilter, "$.a[?@ == @]",
     "$['a'][0] 3\n$['a'][1] 5\n$['a'][2] 1\n$['a'][3] 2\n$['a'][4] 4\n$['a'][5] 6\n$['a'][6] {\"b\":\"j\"}\n"
     "$['a'][7] {\"b\":\"k\"}\n$['a'][8] {\"b\":{}}\n$['a'][9] {\"b\":\"kilo\"}\n"},
    // child segments of several selectors
    {kSeven, "$[0, 3]", "$[0] \"a\"\n$[3] \"d\"\n"},
    {kSeven, "$[0:2, 5]", "$[0] \"a\"\n$[1] \"b\"\n$[5] \"f\"\n"},
    {kSeven, "$[0, 0]", "$[0] \"a\"\n$[0] \"a\"\n"},
    // descendant segments
    {kDesc, "$..j", "$['o']['j'] 1\n$['a'][2][0]['j'] 4\n"},
    {kDesc, "$..[0]", "$['a'][0] 5\n$['a'][2][0] {\"j\":4}\n"},
    {kDesc, "$..[*]",
     "$['o'] {\"j\":1,\"k\":2}\n$['a'] [5,3,[{\"j\":4},{\"k\":6}]]\n$['o']['j'] 1\n$['o']['k'] 2\n$['a'][0] 5\n"
     "$['a'][1] 3\n$['a'][2] [{\"j\":4},{\"k\":6}]\n$['a'][2][0] {\"j\":4}\n$['a'][2][1] {\"k\":6}\n"
     "$['a'][2][0]['j'] 4\n$['a'][2][1]['k'] 6\n"},
    {kDesc, "$..*",
     "$['o'] {\"j\":1,\"k\":2}\n$['a'] [5,3,[{\"j\":4},{\"k\":6}]]\n$['o']['j'] 1\n$['o']['k'] 2\n$['a'][0] 5\n"
     "$['a'][1] 3\n$['a'][2] [{\"j\":4},{\"k\":6}]\n$['a'][2][0] {\"j\":4}\n$['a'][2][1] {\"k\":6}\n"
     "$['a'][2][0]['j'] 4\n$['a'][2][1]['k'] 6\n"},
    {kDesc, "$..o", "$['o'] {\"j\":1,\"k\":2}\n"},
    {kDesc, "$.o..[*, *]", "$['o']['j'] 1\n$['o']['k'] 2\n$['o']['j'] 1\n$['o']['k'] 2\n"},
    {kDesc, "$.a..[0, 1]", "$['a'][0] 5\n$['a'][1] 3\n$['a'][2][0] {\"j\":4}\n$['a'][2][1] {\"k\":6}\n"},
    // null
    {kNulls, "$.a", "$['a'] null\n"},
    {kNulls, "$.a[0]", ""},
    {kNulls, "$.a.d", ""},
    {kNulls, "$.b[0]", "$['b'][0] null\n"},
    {kNulls, "$.b[*]", "$['b'][0] null\n"},
    {kNulls, "$.b[?@]", "$['b'][0] null\n"},
    {kNulls, "$.b[?@==null]", "$['b'][0] null\n"},
    {kNulls, "$.c[?@.d==null]", ""},
    {kNulls, "$.null", "$['null'] 1\n"},
    // normalized paths
    {R"({"a":1})", "$.a", "$['a'] 1\n"},
    {"[0,1,2,3,4]", "$[-3]", "$[2] 2\n"},
    {R"({"a":{"b":[0,1]}})", "$.a.b[1:2]", "$['a']['b'][1] 1\n"},
    {R"({"\u000b":1})", "$[\"\\u000B\"]", "$['\\u000b'] 1\n"},
    {R"({"a":1})", "$[\"\\u0061\"]", "$['a'] 1\n"},
};

// KrDocTest is already a test fixture, so the parameter is added through WithParamInterface.
// Deriving from TestWithParam as well would bring in the base class testing::Test a second time.
class JsonPath : public KrDocTest, public ::testing::WithParamInterface<node_case> {};

// This one body runs for both tables below. A new case needs only a row in one of them, with its
// expected lines in the order in which the query yields them, as the whole text is compared.
TEST_P(JsonPath, GivesTheNodesWithTheirNormalizedPaths) {
    // The query call takes no document argument and works on the one currently loaded, so the load
    // has to come before run().
    KR_LOAD(GetParam().doc);
    EXPECT_EQ(run(GetParam().expr), GetParam().want) << GetParam().expr;
}

// googletest names these tests by their index in the table unless it is given a name generator. A
// row put in the middle therefore shifts the names of those after it, which matters to anyone who
// selects a test by name.
INSTANTIATE_TEST_SUITE_P(RfcExamples, JsonPath, ::testing::ValuesIn(kRfcCases));

// Beyond the RFC's tables: the corners of slices, functions, comparisons,
// escapes and whitespace.
const node_case kMoreCases[] = {
    // slice defaults and bounds
    {kSeven, "$[:]", "$[0] \"a\"\n$[1] \"b\"\n$[2] \"c\"\n$[3] \"d\"\n$[4] \"e\"\n$[5] \"f\"\n$[6] \"g\"\n"},
    {kSeven, "$[::2]", "$[0] \"a\"\n$[2] \"c\"\n$[4] \"e\"\n$[6] \"g\"\n"},
    {kSeven, "$[-2:]", "$[5] \"f\"\n$[6] \"g\"\n"},
    {kSeven, "$[:-5]", "$[0] \"a\"\n$[1] \"b\"\n"},
    {kSeven, "$[::0]", ""},
    {kSeven, "$[3:1]", ""},
    {kSeven, "$[-100:2]", "$[0] \"a\"\n$[1] \"b\"\n"},
    {kSeven, "$[5:100]", "$[5] \"f\"\n$[6] \"g\"\n"},
    {kSeven, "$[100:0:-3]", "$[6] \"g\"\n$[3] \"d\"\n"},
    {kSeven, "$[-1:-100:-4]", "$[6] \"g\"\n$[2] \"c\"\n"},
    {kSeven, "$[:-8:-3]", "$[6] \"g\"\n$[3] \"d\"\n$[0] \"a\"\n"},
    {kSeven, "$[9007199254740991:]", ""},
    {kSeven, "$[-9007199254740991::-1]", ""},
    {"[{\"a\":0},{\"a\":1},{\"a\":2},{\"a\":3}]", "$[::-2].a", "$[3]['a'] 3\n$[1]['a'] 1\n"},
    {"[{\"a\":0},{\"a\":1},{\"a\":2},{\"a\":3}]", "$[1::2].a", "$[1]['a'] 1\n$[3]['a'] 3\n"},
    {"{\"a\":1}", "$[0:1]", ""},
    {"[1]", "$.a", ""},
    {"[1]", "$[*][*]", ""},
    // whitespace where the grammar has S
    {kWild, "$ .o [ 'j' , \"k\" ]", "$['o']['j'] 1\n$['o']['k'] 2\n"},
    {kSeven, "$[ 1 : 5 : 2 ]", "$[1] \"b\"\n$[3] \"d\"\n"},
    {kFilter, "$.a[?\n@ > 5\t]", "$['a'][5] 6\n"},
    {kFilter, "$.o[? ( @ == 1 ) || ! ( @ < 6 ) ]", "$['o']['p'] 1\n$['o']['t'] {\"u\":6}\n"},
    {kFilter, "$.o[?length( @ ) == 1]", "$['o']['t'] {\"u\":6}\n"},
    {kFilter, "$.a[?@ ['b'] == 'k']", "$['a'][7] {\"b\":\"k\"}\n"},
    {kFilter, "$.a[?@[ 'b' ] && @['b'] == 'k']", "$['a'][7] {\"b\":\"k\"}\n"},
    // escapes and names
    {R"({"a\"b":1,"'":2,"\\":3,"\u00e9":4,"\n":5,"\u0000":6,"\u007f":7,"":8,"\ud83d\ude00":9})", "$.*",
     "$['a\"b'] 1\n$['\\''] 2\n$['\\\\'] 3\n$['\u00e9'] 4\n$['\\n'] 5\n$['\\u0000'] 6\n$['\x7f'] 7\n$[''] 8\n"
     "$['\U0001F600'] 9\n"},
    {R"({"\u00e9t\u00e9":1,"_x9":2})", "$.\u00e9t\u00e9", "$['\u00e9t\u00e9'] 1\n"},
    {R"({"\u00e9t\u00e9":1,"_x9":2})", "$._x9", "$['_x9'] 2\n"},
    {R"({"\ud83d\ude00":1})", "$['\\uD83D\\uDE00']", "$['\U0001F600'] 1\n"},
    {R"({"'\"":1})", "$['\\'\"']", "$['\\'\"'] 1\n"},
    {R"({"'\"":1})", "$[\"'\\\"\"]", "$['\\'\"'] 1\n"},
    {R"({"\b\f\r\t/\\":1})", "$['\\b\\f\\r\\t\\/\\\\']", "$['\\b\\f\\r\\t/\\\\'] 1\n"},
    {R"({"a":1,"a":2})", "$.a", "$['a'] 1\n"},
    // comparisons
    {"[1,1.0,-0,0,1e0,2,\"1\",true,null]", "$[?@ == 1]", "$[0] 1\n$[1] 1.0\n$[4] 1.0\n"},
    {"[0,-0,0.0,-0.0]", "$[?@ == -0]", "$[0] 0\n$[1] 0\n$[2] 0.0\n$[3] -0.0\n"},
    {"[18446744073709551615,9223372036854775807,-9223372036854775808]", "$[?@ > 9223372036854775806]",
     "$[0] 18446744073709551615\n$[1] 9223372036854775807\n"},
    {"[18446744073709551615,-9223372036854775808]", "$[?@ < 0]", "$[1] -9223372036854775808\n"},
    {"[18446744073709551615,18446744073709551614]", "$[?@ == 18446744073709551615]", "$[0] 18446744073709551615\n"},
    {"[18446744073709551615,1e30]", "$[?@ > 18446744073709551616]", "$[1] 1e30\n"},
    {"[1e300,1]", "$[?@ < 1e400]", "$[0] 1e300\n$[1] 1\n"},
    {"[\"a\",\"ab\",\"b\",\"\",\"\u00e9\",\"z\"]", "$[?@ < 'b']", "$[0] \"a\"\n$[1] \"ab\"\n$[3] \"\"\n"},
    {"[\"\u00e9\",\"\U0001F600\",\"\uffff\"]", "$[?@ > '\uffff']", "$[1] \"\U0001F600\"\n"},
    {"[[1,[2]],[1,[2.0]],[1,[3]],{\"a\":[1],\"b\":2},{\"b\":2,\"a\":[1.0]},{\"a\":[1]}]",
     "$[?@ == $[0] || @ == $[3]]", "$[0] [1,[2]]\n$[1] [1,[2.0]]\n$[3] {\"a\":[1],\"b\":2}\n$[4] {\"b\":2,\"a\":[1.0]}\n"},
    {"[true,false,null]", "$[?@ <= true]", "$[0] true\n"},
    {"[true,false,null]", "$[?@ != null]", "$[0] true\n$[1] false\n"},
    {"[{\"a\":1},{\"b\":1}]", "$[?@.a != 1]", "$[1] {\"b\":1}\n"},
    {"[{\"a\":1},{\"b\":1}]", "$[?@.a >= 1]", "$[0] {\"a\":1}\n"},
    {"{\"x\":[1,2],\"y\":2}", "$.x[?@ == $.y]", "$['x'][1] 2\n"},
    {"{\"x\":[[1,2]],\"y\":2}", "$.x[?@[-1] == $.y]", "$['x'][0] [1,2]\n"},
    {"{\"x\":[{\"n\":{\"m\":2}}],\"y\":[0,2]}", "$.x[?@['n'].m == $.y[1]]", "$['x'][0] {\"n\":{\"m\":2}}\n"},
    // logic: precedence and negation
    {"[1,2,3,4]", "$[?@ == 1 || @ == 2 && @ == 3]", "$[0] 1\n"},
    {"[1,2,3,4]", "$[?(@ == 1 || @ == 2) && @ == 2]", "$[1] 2\n"},
    {"[{\"a\":1},{\"b\":1}]", "$[?!@.a]", "$[1] {\"b\":1}\n"},
    {"[1,2,3]", "$[?!(@ > 1)]", "$[0] 1\n"},
    {"[{\"a\":null},{}]", "$[?@.a]", "$[0] {\"a\":null}\n"},
    {"{\"a\":{\"b\":1}}", "$[?$.a.b]", "$['a'] {\"b\":1}\n"},
    {"{\"a\":1}", "$[?$.x]", ""},
    // functions
    {"[\"\u00e9t\u00e9\",[1,2,3],{\"a\":1,\"b\":2,\"c\":3},3,null]", "$[?length(@) == 3]",
     "$[0] \"\u00e9t\u00e9\"\n$[1] [1,2,3]\n$[2] {\"a\":1,\"b\":2,\"c\":3}\n"},
    {"[3,null,true]", "$[?length(@) == length(@)]", "$[0] 3\n$[1] null\n$[2] true\n"},
    {"[\"abc\"]", "$[?length('ab') == 2]", "$[0] \"abc\"\n"},
    {"[[1,2],[3],[]]", "$[?count(@.*) == 1]", "$[1] [3]\n"},
    {"[[1,2],[3],[]]", "$[?count(@) == 1]", "$[0] [1,2]\n$[1] [3]\n$[2] []\n"},
    {"[{\"a\":[{\"c\":\"red\"}]},{\"a\":[{\"c\":\"red\"},{\"c\":\"red\"}]},{\"c\":\"blue\"}]",
     "$[?value(@..c) == 'red']", "$[0] {\"a\":[{\"c\":\"red\"}]}\n"},
    {"[1,2]", "$[?value(@) == 2]", "$[1] 2\n"},
    {"[{\"a\":1}]", "$[?count($..a) == 1 && value($[0].a) == 1]", "$[0] {\"a\":1}\n"},
    {"[\"ab\",\"xaby\",\"a\\nb\",\"\\n\"]", "$[?match(@, 'a.b')]", ""},
    {"[\"axb\",\"xaxby\",\"a\\nb\",\"a\\rb\"]", "$[?match(@, 'a.b')]", "$[0] \"axb\"\n"},
    {"[\"axb\",\"xaxby\",\"a\\nb\",\"a\\rb\"]", "$[?search(@, 'a.b')]", "$[0] \"axb\"\n$[1] \"xaxby\"\n"},
    {"[\"1974-05-11\",\"1974-05-1\",\"x1974-05-11\"]", "$[?match(@, '1974-05-..')]", "$[0] \"1974-05-11\"\n"},
    {"[{\"s\":\"Bob\",\"p\":\"[BR]ob\"},{\"s\":\"Rob\",\"p\":\"x\"},{\"s\":\"Rob\",\"p\":\"(\"}]",
     "$[?search(@.s, @.p)]", "$[0] {\"s\":\"Bob\",\"p\":\"[BR]ob\"}\n"},
    {"[\"a\",1,null]", "$[?match(@, '(')]", ""},
    {"[\"a\",1,null]", "$[?!match(@, '(')]", "$[0] \"a\"\n$[1] 1\n$[2] null\n"},
    {"[\"a\",1,null]", "$[?match(@, 1)]", ""},
    {"[\"\u00c9t\u00e9\",\"\u00e9t\u00e9\",\"1\u0663\"]", "$[?match(@, '\\\\p{Lu}\\\\p{Ll}+')]",
     "$[0] \"\u00c9t\u00e9\"\n"},
    {"[\"\u00c9t\u00e9\",\"\u00e9t\u00e9\",\"1\u0663\"]", "$[?match(@, '\\\\p{Nd}+')]", "$[2] \"1\u0663\"\n"},
    {"[\"\U0001F600\",\"ab\"]", "$[?match(@, '.')]", "$[0] \"\U0001F600\"\n"},
};

// The number cases guard against comparing through double. 18446744073709551615 and
// 18446744073709551614 both round to 2 to the power 64, so a comparison in double would keep two
// rows where one is expected. The slice bound 9007199254740991 is the largest integer the grammar
// takes; one more is among the refusals further down.
INSTANTIATE_TEST_SUITE_P(Corners, JsonPath, ::testing::ValuesIn(kMoreCases));

// The RFC's comparison examples, each as a filter that keeps both members
// of the root when it holds and none when it does not.
TEST_F(KrDocTest, JsonPathComparesAsTheRfcTableSays) {
    // The root has exactly two members, and the filter is tried once on each. None of the
    // comparisons uses @, so both tries have the same outcome and the result is two rows or none.
    KR_LOAD(R"({"obj":{"x":"y"},"arr":[2,3]})");
    // Two absent members compare as equal, so == and <= hold between them and != does not. Objects
    // and arrays have no order, yet "$.obj <= $.obj" holds because <= is also true on equality,
    // while "$.obj <= $.arr" fails both ways. Between 1 and an array the four ordering operators
    // are false.
    const struct {
        const char *cmp;
        bool holds;
    } cases[] = {
        {"$.absent1 == $.absent2", true}, {"$.absent1 <= $.absent2", true}, {"$.absent == 'g'", false},
        {"$.absent1 != $.absent2", false}, {"$.absent != 'g'", true},     {"1 <= 2", true},
        {"1 > 2", false},                  {"13 == '13'", false},          {"'a' <= 'b'", true},
        {"'a' > 'b'", false},              {"$.obj == $.arr", false},      {"$.obj != $.arr", true},
        {"$.obj == $.obj", true},          {"$.obj != $.obj", false},      {"$.arr == $.arr", true},
        {"$.arr != $.arr", false},         {"$.obj == 17", false},         {"$.obj != 17", true},
        {"$.obj <= $.arr", false},         {"$.obj < $.arr", false},       {"$.obj <= $.obj", true},
        {"$.arr <= $.arr", true},          {"1 <= $.arr", false},          {"1 >= $.arr", false},
        {"1 > $.arr", false},              {"1 < $.arr", false},           {"true <= true", true},
        {"true > true", false},
    };
    for (const auto &c : cases) {
        std::string want = c.holds ? "$['obj'] {\"x\":\"y\"}\n$['arr'] [2,3]\n" : "";
        // The text is placed inside a filter, so "1 <= 2" is run as "$[?1 <= 2]". The comparison
        // is printed on failure because the rows alone would not tell which case broke.
        EXPECT_EQ(run(std::string("$[?") + c.cmp + "]"), want) << c.cmp;
    }
}

// Every refusal of the grammar and of the type rules, with its place.
TEST_F(KrDocTest, JsonPathRefusesWhatTheGrammarRefuses) {
    // A refusal does not depend on the document, but one is loaded all the same. If the parser
    // wrongly accepted an expression, it would run and show its rows, rather than fail for want of
    // a document and blur the cause.
    KR_LOAD(kFilter);
    // Offsets count from 0 and point at the start of what is refused. In "$[?match(@.a)]" the
    // wrong number of arguments is reported at the function name, offset 3, but in "$[?length(@.*)
    // < 3]" the wrong kind of argument is reported at the argument itself, offset 10. Input that
    // ends too soon is reported at its length: "$[0" gives 3.
    const struct {
        const char *expr;
        const char *message;
    } cases[] = {
        {"", "jsonpath: expected '$' at offset 0"},
        {"a", "jsonpath: expected '$' at offset 0"},
        {" $", "jsonpath: whitespace not allowed here at offset 0"},
        {"$ ", "jsonpath: whitespace not allowed here at offset 1"},
        {"$.a ", "jsonpath: whitespace not allowed here at offset 3"},
        {"@.a", "jsonpath: expected '$' at offset 0"},
        {"$$", "jsonpath: unexpected '$' at offset 1"},
        {"$.", "jsonpath: expected a member name or '*' after '.' at offset 2"},
        {"$. a", "jsonpath: expected a member name or '*' after '.' at offset 2"},
        {"$.1a", "jsonpath: expected a member name or '*' after '.' at offset 2"},
        {"$.a-b", "jsonpath: unexpected '-' at offset 3"},
        {"$..", "jsonpath: expected a member name, '*' or '[' after '..' at offset 3"},
        {"$...a", "jsonpath: expected a member name, '*' or '[' after '..' at offset 3"},
        {"$.. a", "jsonpath: expected a member name, '*' or '[' after '..' at offset 3"},
        {"$[", "jsonpath: expected a selector (a name, '*', an index, a slice or a filter) at offset 2"},
        {"$[]", "jsonpath: expected a selector (a name, '*', an index, a slice or a filter) at offset 2"},
        {"$[a]", "jsonpath: expected a selector (a name, '*', an index, a slice or a filter) at offset 2"},
        {"$[0", "jsonpath: expected ',' or ']' at offset 3"},
        {"$[0,]", "jsonpath: expected a selector (a name, '*', an index, a slice or a filter) at offset 4"},
        {"$[0 1]", "jsonpath: expected ',' or ']' at offset 4"},
        {"$[01]", "jsonpath: leading zero in an integer at offset 2"},
        {"$[-0]", "jsonpath: -0 is not an integer here at offset 2"},
        {"$[0:-0]", "jsonpath: -0 is not an integer here at offset 4"},
        {"$[-]", "jsonpath: expected a digit at offset 3"},
        {"$[+1]", "jsonpath: expected a selector (a name, '*', an index, a slice or a filter) at offset 2"},
        {"$[1.0]", "jsonpath: expected ',' or ']' at offset 3"},
        {"$[9007199254740992]", "jsonpath: integer beyond -9007199254740991..9007199254740991 at offset 2"},
        {"$[-9007199254740992]", "jsonpath: integer beyond -9007199254740991..9007199254740991 at offset 2"},
        {"$[::99999999999999999999]", "jsonpath: integer beyond -9007199254740991..9007199254740991 at offset 4"},
        {"$[1:2:3:4]", "jsonpath: expected ',' or ']' at offset 7"},
        {"$['a]", "jsonpath: string literal not closed at offset 2"},
        {"$['a\\']", "jsonpath: string literal not closed at offset 2"},
        {"$['\x01']", "jsonpath: control character in a string literal (escape it) at offset 3"},
        {"$['\\\"']", "jsonpath: invalid escape in a string literal at offset 3"},
        {"$[\"\\'\"]", "jsonpath: invalid escape in a string literal at offset 3"},
        {"$['\\x41']", "jsonpath: invalid escape in a string literal at offset 3"},
        {"$['\\u12']", "jsonpath: \\u needs four hex digits at offset 3"},
        {"$['\\uDC00']", "jsonpath: lone low surrogate in a \\u escape at offset 3"},
        {"$['\\uD800']", "jsonpath: high surrogate without its low half at offset 3"},
        {"$['\\uD800\\u0041']", "jsonpath: high surrogate without its low half at offset 3"},
        {"$['\\U0041']", "jsonpath: invalid escape in a string literal at offset 3"},
        {"$.\xff", "jsonpath: not valid UTF-8 at offset 2"},
        {"$[?]", "jsonpath: expected an expression at offset 3"},
        {"$[?@.a ==]", "jsonpath: expected an expression at offset 9"},
        {"$[?@.a = 1]", "jsonpath: expected ',' or ']' at offset 7"},
        {"$[?@.a === 1]", "jsonpath: expected an expression at offset 9"},
        {"$[?@.a == 01]", "jsonpath: leading zero in a number at offset 10"},
        {"$[?@.a == 1.]", "jsonpath: malformed number at offset 10"},
        {"$[?@.a == .5]", "jsonpath: expected an expression at offset 10"},
        {"$[?@.a == 1e]", "jsonpath: malformed number at offset 10"},
        {"$[?@.a == True]", "jsonpath: expected an expression at offset 10"},
        {"$[?@.a == nul]", "jsonpath: expected an expression at offset 10"},
        {"$[?(@.a]", "jsonpath: expected ')' at offset 7"},
        {"$[?@.a && ]", "jsonpath: expected an expression at offset 10"},
        {"$[?@.a & @.b]", "jsonpath: expected ',' or ']' at offset 7"},
        {"$[?!1]", "jsonpath: '!' needs a query, a function or parentheses at offset 4"},
        {"$[?!!@.a]", "jsonpath: '!' needs a query, a function or parentheses at offset 4"},
        {"$[?1]", "jsonpath: a literal is not a test (compare it) at offset 3"},
        {"$[?'a' && @.b]", "jsonpath: a literal is not a test (compare it) at offset 3"},
        {"$[?@.a || null]", "jsonpath: a literal is not a test (compare it) at offset 10"},
        {"$[?(true)]", "jsonpath: a literal is not a test (compare it) at offset 4"},
        {"$[?@.* == 1]", "jsonpath: a comparison needs a singular query (names and indexes only, no blanks inside brackets) at offset 3"},
        {"$[?1 == @..a]", "jsonpath: a comparison needs a singular query (names and indexes only, no blanks inside brackets) at offset 8"},
        {"$[?@[0:1] == 1]", "jsonpath: a comparison needs a singular query (names and indexes only, no blanks inside brackets) at offset 3"},
        {"$[?@['a','b'] == 1]", "jsonpath: a comparison needs a singular query (names and indexes only, no blanks inside brackets) at offset 3"},
        {"$[?(@.a) == 1]", "jsonpath: expected ',' or ']' at offset 9"},
        // A singular query's brackets hold no blanks: "[" name-selector "]".
        {"$[?@[ 'a' ] == 1]",
         "jsonpath: a comparison needs a singular query (names and indexes only, no blanks inside brackets) at offset 3"},
        {"$[?1 == @.b[0 ]]",
         "jsonpath: a comparison needs a singular query (names and indexes only, no blanks inside brackets) at offset 8"},
        {"$[?length(@[\t0]) == 1]",
         "jsonpath: length() takes a value here (a literal, a singular query or a function giving a value) at offset 10"},
        {"$[?@.a == 1 == 2]", "jsonpath: expected ',' or ']' at offset 12"},
        // the RFC's function expression examples
        {"$[?length(@.*) < 3]",
         "jsonpath: length() takes a value here (a literal, a singular query or a function giving a value) at offset 10"},
        {"$[?count(1) == 1]", "jsonpath: count() takes a query at offset 9"},
        {"$[?count(foo(@.*)) == 1]", "jsonpath: unknown function foo() at offset 9"},
        {"$[?match(@.timezone, 'Europe/.*') == true]",
         "jsonpath: match() gives a logical result, which cannot be compared at offset 3"},
        {"$[?value(@..color)]", "jsonpath: value() gives a value, which is not a test (compare it) at offset 3"},
        {"$[?bar(@.a)]", "jsonpath: unknown function bar() at offset 3"},
        // more of the type rules
        {"$[?length(@)]", "jsonpath: length() gives a value, which is not a test (compare it) at offset 3"},
        {"$[?count(@.*)]", "jsonpath: count() gives a value, which is not a test (compare it) at offset 3"},
        {"$[?!length(@)]", "jsonpath: length() gives a value, which is not a test (compare it) at offset 4"},
        {"$[?length(@) || @.a]", "jsonpath: length() gives a value, which is not a test (compare it) at offset 3"},
        {"$[?length(@.a == 1) == 1]",
         "jsonpath: length() takes a value here (a literal, a singular query or a function giving a value) at offset 10"},
        {"$[?length(match(@, 'a')) == 1]",
         "jsonpath: length() takes a value here (a literal, a singular query or a function giving a value) at offset 10"},
        {"$[?count(@.a, @.b) == 1]", "jsonpath: count() takes 1 argument at offset 3"},
        {"$[?length() == 1]", "jsonpath: length() takes 1 argument at offset 3"},
        {"$[?match(@.a)]", "jsonpath: match() takes 2 arguments at offset 3"},
        {"$[?match(@.a, 'a', 'b')]", "jsonpath: match() takes 2 arguments at offset 3"},
        {"$[?count(length(@)) == 1]", "jsonpath: count() takes a query at offset 9"},
        {"$[?value('a') == 1]", "jsonpath: value() takes a query at offset 9"},
        {"$[?match(@..a, 'a')]",
         "jsonpath: match() takes a value here (a literal, a singular query or a function giving a value) at offset 9"},
        {"$[?search(@.a, @.*)]",
         "jsonpath: search() takes a value here (a literal, a singular query or a function giving a value) at offset 15"},
        {"$[?length (@) == 1]", "jsonpath: expected an expression at offset 3"},
        {"$[?Length(@) == 1]", "jsonpath: expected an expression at offset 3"},
        {"$[?length(@) == 1", "jsonpath: expected ',' or ']' at offset 17"},
        {"$[?length(@ == 1]",
         "jsonpath: length() takes a value here (a literal, a singular query or a function giving a value) at offset 10"},
        {"$[?length(@.a, 1]", "jsonpath: length() takes 1 argument at offset 3"},
        {"$[?match(@.a, 'a'() == 1]", "jsonpath: expected ',' or ')' at offset 17"},
        {"$[?match(@, '(a{1000}){1000}')]",
         "jsonpath: regular expression too large (over 65,536 states or 256 nested groups) at offset 12"},
    };
    // The whole message is compared, wording and offset included, so rewording an error in the
    // parser means changing this table too. The "error: " prefix comes from run() and also proves
    // that no row was written.
    for (const auto &c : cases) EXPECT_EQ(run(c.expr), std::string("error: ") + c.message) << c.expr;
}

// The well-typed examples of the RFC's function table (those of its own
// five functions), read and run: their nodes on a document made for them.
TEST_F(KrDocTest, JsonPathTakesTheWellTypedExamples) {
    // The three elements give different counts and values. They have 2, 2 and 1 children, so
    // count(@.*) == 1 keeps the last alone. A single color lies below the second element and none
    // below the others, where value() has nothing to give and the comparison with "red" fails.
    KR_LOAD(R"([[1,2],{"timezone":"Europe/Oslo","c":{"color":"red"}},{"timezone":"Asia/Tokyo"}])");
    // The doc field is left "" because the loop reads just expr and want; the document was loaded
    // once above.
    const node_case cases[] = {
        {"", "$[?length(@) < 3]", "$[0] [1,2]\n$[1] {\"timezone\":\"Europe/Oslo\",\"c\":{\"color\":\"red\"}}\n"
                                  "$[2] {\"timezone\":\"Asia/Tokyo\"}\n"},
        {"", "$[?count(@.*) == 1]", "$[2] {\"timezone\":\"Asia/Tokyo\"}\n"},
        {"", "$[?match(@.timezone, 'Europe/.*')]", "$[1] {\"timezone\":\"Europe/Oslo\",\"c\":{\"color\":\"red\"}}\n"},
        {"", "$[?value(@..color) == \"red\"]", "$[1] {\"timezone\":\"Europe/Oslo\",\"c\":{\"color\":\"red\"}}\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(run(c.expr), c.want) << c.expr;
}

// Several calls here break more than one condition at once, and the message tells which check came
// first. The order of the steps matters: the first three calls need a state with no document, so
// they must stay ahead of the first load.
TEST_F(KrDocTest, JsonPathChecksTheExpressionThenTheDocumentThenTheDescriptor) {
    // A null expression must be answered with an error and not be dereferenced. Descriptor 1 is
    // standard output and valid, so it cannot be the cause of the failure here or in the next two
    // calls.
    EXPECT_EQ(json_jsonpath_fd(1, nullptr), -1);
    EXPECT_EQ(kr_test_error(), "jsonpath: no expression");
    // Both the expression and the document are at fault here, and the expression is the one
    // reported.
    EXPECT_EQ(json_jsonpath_fd(1, "$["), -1);
    EXPECT_EQ(kr_test_error(), "jsonpath: expected a selector (a name, '*', an index, a slice or a filter) at offset 2");
    // The expression is valid now, so the missing document is what remains to be reported.
    EXPECT_EQ(json_jsonpath_fd(1, "$"), -1);
    EXPECT_EQ(kr_test_error(), "no document loaded");
    KR_LOAD("[1]");
    // With a good expression and a document in place, the descriptor is the last thing left to
    // refuse.
    EXPECT_EQ(json_jsonpath_fd(-1, "$"), -1);
    EXPECT_EQ(kr_test_error(), "bad file descriptor: -1");
    // A pattern from the document that the engine refuses stops the run (the
    // row found before it stays in the buffer); one not I-Regexp is false.
    KR_LOAD(R"([{"s":"a","p":"a"},{"s":"a","p":"("},{"s":"a","p":"(a{1000}){1000}"},{"s":"a","p":"a"}])");
    // The first element matches, the second has "(" as its pattern and counts as false, and the
    // third has a pattern over the size limit, which ends the run. The pattern comes from the
    // document and has no place in the expression, so the error names the offset of the function.
    // run() also shows that the row for $[0] was not written.
    EXPECT_EQ(run("$[?match(@.s, @.p)].s"),
              "error: jsonpath: regular expression too large (over 65,536 states or 256 nested groups) for "
              "the function at offset 3");
    // The slice stops before the element with the oversized pattern, so this run succeeds. Each
    // member's string is its own pattern here: the three "a" strings match themselves, and "(" is
    // not a valid I-Regexp and is dropped.
    EXPECT_EQ(run("$[0:2][?match(@, @)]"), "$[0]['s'] \"a\"\n$[0]['p'] \"a\"\n$[1]['s'] \"a\"\n");
    EXPECT_EQ(run("$[?search(@.s, @.p)].p"), "error: jsonpath: regular expression too large (over 65,536 states or 256 "
                                               "nested groups) for the function at offset 3");
    // With its read end closed, a pipe refuses writes with EPIPE. Such a write also raises
    // SIGPIPE, whose default action ends the process, so the checks below are reached only if that
    // signal is ignored, blocked or handled.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_EQ(json_jsonpath_fd(fds[1], "$"), -1);
    // rfind() with position 0 can match only at the very start, so this is a "begins with" test.
    // The rest of the message is left open and may differ between systems.
    EXPECT_EQ(kr_test_error().rfind("write failed: ", 0), 0u) << kr_test_error();
    close(fds[1]);
}

// Nesting is capped where the reader recurses: at the cap an expression is
// read and run; one level more is refused with its place.
TEST_F(KrDocTest, JsonPathCapsTheNestingOfFilters) {
    // The document has to be nested deeper than the 256 filters used below, since each filter
    // inside another looks one level further down. In a shallower one the innermost filter would
    // find no node and the result would be empty.
    KR_LOAD(kr_deep_array(300).c_str());
    // The filter itself takes one level, so 255 parentheses bring the total to exactly 256.
    std::string parens = "$[?" + std::string(255, '(') + "@" + std::string(255, ')') + "]";
    // The first seven characters are enough to show that the one element was selected; the rest is
    // the long run of brackets of its value.
    EXPECT_EQ(run(parens).substr(0, 7), "$[0] [[");
    std::string deeper = "$[?" + std::string(256, '(') + "@" + std::string(256, ')') + "]";
    // "$[?" fills offsets 0 to 2, so the 256th parenthesis stands at 3 + 255 = 258. Together with
    // the filter it would be level 257, and it is the one refused.
    EXPECT_EQ(run(deeper), "error: jsonpath: expression nested too deeply (over 256 levels) at offset 258");
    std::string filters = "$";
    for (int i = 0; i < 256; i++) filters += "[?@";
    EXPECT_EQ(run(filters + std::string(256, ']')).substr(0, 7), "$[0] [[") << "256 filters inside one another";
    // The 256 repeats of "[?@" after the "$" end at offset 768. The next bracket is at 769 and its
    // question mark, which opens level 257, at 770.
    EXPECT_EQ(run(filters + "[?@" + std::string(257, ']')),
              "error: jsonpath: expression nested too deeply (over 256 levels) at offset 770");
    std::string calls = "$[?";
    for (int i = 0; i < 300; i++) calls += "count(@[?";
    // The calls are left unclosed on purpose, as the cap is expected to be met before the reader
    // comes to the end of the text. Only the start of the message is compared, so the test does
    // not depend on how many levels a call and its filter take together.
    EXPECT_EQ(run(calls + "@").rfind("error: jsonpath: expression nested too deeply (over 256 levels)", 0), 0u);
    std::string chain = "$";
    for (int i = 0; i < 100000; i++) chain += "[0]";
    // Segments in a row are not nesting, so 100,000 of them stay clear of the cap. They lead far
    // below the bottom of the document, which gives an empty result and no error.
    EXPECT_EQ(run(chain), "");
    // Chains of && and || are as long as they come: read and run in loops.
    std::string ors = "$[?@ == 2", ands = "$[?@";
    for (int i = 0; i < 200000; i++) ors += " || @ == 2", ands += " && @";
    // The selected node is an array, so the 200,001 comparisons with 2 are false and just the
    // final "@[0]" holds. The row can appear only if the whole chain was evaluated. One recursive
    // call per term would need about as many stack frames.
    EXPECT_EQ(run(ors + " || @[0]]").substr(0, 7), "$[0] [[");
    // Here the terms are true, so no early exit can cut the chain short: the 200,001 tests have to
    // be run before the node is kept.
    EXPECT_EQ(run(ands + "]").substr(0, 7), "$[0] [[");
}

// Every node's normalized path, read as an expression, selects exactly that
// node, whatever bytes its keys hold.
TEST_F(KrDocTest, JsonPathNormalizedPathsReadBack) {
    // The keys hold what a normalized path must escape or carry through: a single quote, a
    // backslash, control characters including NUL, an empty name, U+2028 and a character outside
    // the basic plane. In the raw string the backslash sequences are JSON escapes, decoded by the
    // JSON reader and not by the C++ compiler.
    KR_LOAD(R"({"a'b":{"c\\d":[{"\u0000\u001f\u007f":1,"\t\"":[true]}]},"":{"\u2028\ud83d\ude00":[[null]]},
               "x y":[{"z":"\n"}]})");
    int fd = memfd_create("kr_jsonpath", 0);
    // The document has 13 nodes below its root. The floor of 10 makes sure that the loop below has
    // rows to check, since with an empty result it would pass without testing anything.
    ASSERT_GE(json_jsonpath_fd(fd, "$..*"), 10);
    std::string rows = kr_test_file_text(fd);
    close(fd);
    size_t at = 0;
    while (at < rows.size()) {
        size_t end = rows.find('\n', at);
        std::string row = rows.substr(at, end - at);
        at = end + 1;
        yyjson_doc *d = yyjson_read(row.data(), row.size(), 0);
        ASSERT_NE(d, nullptr);
        yyjson_val *p = yyjson_obj_get(yyjson_doc_get_root(d), "path");
        // The path is copied with its length before the parsed row is freed, as the string belongs
        // to that row.
        std::string path(yyjson_get_str(p), yyjson_get_len(p));
        yyjson_doc_free(d);
        int again = memfd_create("kr_jsonpath", 0);
        EXPECT_EQ(json_jsonpath_fd(again, path.c_str()), 1) << path << ": " << kr_test_error();
        // The second row must equal the first byte for byte, so the path of the node found by its
        // path is that same path. The line feed was cut off when the row was taken out and is put
        // back here.
        EXPECT_EQ(kr_test_file_text(again), row + "\n") << path;
        close(again);
    }
}

// The engine behind match() and search(), on its own.
TEST(JsonPathRegex, MatchesAndSearchesAsIRegexp) {
    // match asks whether the pattern covers the whole text, search whether it covers some part of
    // it: "a{2,3}" on "aaaa" gives 0 and 1. The caret and the dollar sign are ordinary characters
    // outside a class, so "^a$" matches the text "^a$" and not "a". The dot takes a whole
    // character, not a byte, as the UTF-8 rows show.
    const struct {
        const char *pattern, *text;
        int match, search;
    } cases[] = {
        {"", "", 1, 1},
        {"", "a", 0, 1},
        {"a", "a", 1, 1},
        {"a", "ba", 0, 1},
        {"a|b", "b", 1, 1},
        {"ab|cd", "xcd", 0, 1},
        {"a*", "aaa", 1, 1},
        {"a+", "", 0, 0},
        {"a?b", "b", 1, 1},
        {"a{2}", "aa", 1, 1},
        {"a{2}", "a", 0, 0},
        {"a{2,}", "aaaa", 1, 1},
        {"a{2,3}", "aaaa", 0, 1},
        {"a{0,0}b", "b", 1, 1},
        {"(ab)+", "ababab", 1, 1},
        {"(a|b)*c", "abbac", 1, 1},
        {"()", "", 1, 1},
        {"((a*)*)*", "aaaa", 1, 1},
        {".", "\n", 0, 0},
        {".", "\r", 0, 0},
        {".", "\t", 1, 1},
        {".+", "\xc3\xa9\xe2\x82\xac", 1, 1},
        {"[abc]", "b", 1, 1},
        {"[^abc]", "b", 0, 0},
        {"[^abc]", "\n", 1, 1},
        {"[a-c]+", "abcabc", 1, 1},
        {"[-a]", "-", 1, 1},
        {"[a-]", "-", 1, 1},
        {"[^-]", "-", 0, 0},
        {"[\\-\\]\\[]+", "-][", 1, 1},
        {"[\\n\\t]", "\t", 1, 1},
        {"\\.", ".", 1, 1},
        {"\\.", "a", 0, 0},
        {"\\\\", "\\", 1, 1},
        {"\\(\\)\\*\\+\\?\\{\\}\\|\\^", "()*+?{}|^", 1, 1},
        {"^a$", "^a$", 1, 1},
        {"^a", "a", 0, 0},
        {"\\p{L}+", "\xc3\xa9t\xc3\xa9", 1, 1},
        {"\\p{Lu}", "a", 0, 0},
        {"\\P{Lu}", "a", 1, 1},
        {"\\p{N}", "\xd9\xa3", 1, 1},
        {"\\p{Nd}", "\xe2\x85\xa0", 0, 0},
        {"\\p{Nl}", "\xe2\x85\xa0", 1, 1},
        {"[\\p{Lu}\\p{Nd}]+", "A1B2", 1, 1},
        {"[^\\p{L}]", "1", 1, 1},
        {"[^\\P{L}]", "a", 1, 1},
        {"\\p{Zs}", " ", 1, 1},
        {"\\p{Cc}", "\x01", 1, 1},
        {"\\p{Cn}", "\xf4\x8f\xbf\xbf", 1, 1},
        {"\\p{Cn}", "a", 0, 0},
        {"\\p{Co}", "\xee\x80\x80", 1, 1},
        {"\\p{So}", "\xf0\x9f\x98\x80", 1, 1},
        {"\\p{P}", "!", 1, 1},
        {"\\p{Pd}", "-", 1, 1},
        {"\\p{Sm}", "+", 1, 1},
        {"\\p{M}", "\xcc\x81", 1, 1},
        {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", 1, 1},
        {"\xf0\x9f\x98\x80", "x\xf0\x9f\x98\x80", 0, 1},
    };
    for (const auto &c : cases) {
        kr_re *re = nullptr;
        // ASSERT stops the test if a pattern does not compile, since there would be no compiled
        // expression for the calls below.
        ASSERT_EQ(kr_re_compile(c.pattern, strlen(c.pattern), &re), KR_RE_OK) << c.pattern;
        EXPECT_EQ(kr_re_match(re, c.text, strlen(c.text), true), c.match) << c.pattern << " on " << c.text;
        // The last argument chooses the mode: true for the whole text, as in match(), and false
        // for any part of it, as in search(). One compiled pattern serves both calls, so the first
        // must leave nothing behind that changes the second.
        EXPECT_EQ(kr_re_match(re, c.text, strlen(c.text), false), c.search) << c.pattern << " on " << c.text;
        // A successful compile hands the expression to the caller, who has to free it once per
        // round of the loop.
        kr_re_free(re);
    }
}

TEST(JsonPathRegex, RefusesWhatIRegexpDoesNotAllow) {
    // Many of these are valid in other dialects but outside I-Regexp: classes such as \d and \w,
    // lazy "a*?", groups such as "(?:a)" and block names such as \p{IsBasicLatin}. Others are
    // malformed, like the reversed count in "a{2,1}" and the reversed range in "[z-a]". Taking one
    // of them in would be a change of grammar.
    const char *const invalid[] = {
        "(", ")", "a)", "(a", "*", "a**", "a*?", "a+*", "?", "{1}", "a{", "a{1", "a{1,", "a{,1}", "a{2,1}", "a{x}",
        "[", "]", "[]", "[^]", "[a", "[a-]b]", "[--a]", "[a-c-e]", "[z-a]", "[[]", "[a]]", "\\", "\\d", "\\w",
        "\\s", "\\S", "\\b", "\\a", "\\x41", "\\u0041", "\\p", "\\pL", "\\p{", "\\p{L", "\\p{Lx}", "\\p{IsBasicLatin}",
        "\\p{l}", "\\p{LL}", "(?:a)", "(?i)a", "a|*", "}", "\xff",
    };
    for (const char *p : invalid) {
        kr_re *re = nullptr;
        EXPECT_EQ(kr_re_compile(p, strlen(p), &re), KR_RE_INVALID) << p;
        // On a refusal the pointer must be null, so the caller has nothing to free.
        EXPECT_EQ(re, nullptr);
    }
    // These are well formed but too big, and the separate code matters: an invalid pattern makes
    // match() false, while an oversized one stops the query with an error. "(a{1000}){1000}"
    // stands for 1,000 times 1,000, a million characters, against a limit of 65,536 states;
    // "a{65537}" is just over it.
    const char *const too_large[] = {"a{65537}", "(a{1000}){1000}", "((a{100}){100}){100}"};
    for (const char *p : too_large) {
        kr_re *re = nullptr;
        EXPECT_EQ(kr_re_compile(p, strlen(p), &re), KR_RE_TOO_LARGE) << p;
    }
    std::string deep = std::string(300, '(') + "a" + std::string(300, ')');
    kr_re *re = nullptr;
    // With 300 groups inside one another and a single letter, this pattern runs into the nesting
    // limit of 256, not the limit on states.
    EXPECT_EQ(kr_re_compile(deep.data(), deep.size(), &re), KR_RE_TOO_LARGE);
    std::string nest = std::string(256, '(') + "a" + std::string(256, ')');
    // Exactly 256 groups are still accepted, which fixes the limit as inclusive. The pointer can
    // be used again because the failed compile before it left nothing to free.
    ASSERT_EQ(kr_re_compile(nest.data(), nest.size(), &re), KR_RE_OK);
    EXPECT_EQ(kr_re_match(re, "a", 1, true), 1);
    kr_re_free(re);
    // The empty repeated adds no states, however often.
    ASSERT_EQ(kr_re_compile("((){60000}){60000}", 18, &re), KR_RE_OK);
    // 60,000 times 60,000 is 3.6 billion repeats, far over the limit if they were counted one by
    // one. The pattern must compile all the same and match the empty text.
    EXPECT_EQ(kr_re_match(re, "", 0, true), 1);
    kr_re_free(re);
}

// Patterns that make backtracking engines run for ages take linear time
// here: 100,000 characters against each in well under a second.
TEST(JsonPathRegex, HostilePatternsRunInLinearTime) {
    // The text has no b and each pattern below needs one at its end, so no match exists. Failure
    // is the worst case for a backtracking engine, which would try every way of dividing the
    // letters among the nested repeats before giving up.
    std::string text(100000, 'a');
    const char *const patterns[] = {"(a*)*b", "(a|a)*b", "(a|aa)+b", "(a+)+b", "(.*a){20}b", "a{0,1000}a{1000}b"};
    for (const char *p : patterns) {
        kr_re *re = nullptr;
        ASSERT_EQ(kr_re_compile(p, strlen(p), &re), KR_RE_OK) << p;
        struct timespec t0, t1;
        // The monotonic clock is not moved by changes to the system time, so the measured span
        // cannot jump.
        clock_gettime(CLOCK_MONOTONIC, &t0);
        EXPECT_EQ(kr_re_match(re, text.data(), text.size(), true), 0) << p;
        // The search gets just the first 20,000 characters, as a match may begin at any position
        // and that makes it the heavier mode. The answer is still 0, because that part has no b
        // either.
        EXPECT_EQ(kr_re_match(re, text.data(), 20000, false), 0) << p;
        clock_gettime(CLOCK_MONOTONIC, &t1);
        // The nanosecond part can be negative and the sum is still right: from 1.9 s to 2.1 s the
        // seconds differ by 1 and the fractions by -0.8, which gives 0.2. Both differences are
        // taken as integers before the conversion, so no precision is lost on large clock values.
        double s = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
        EXPECT_LT(s, 30.0) << p; // a bound no linear run reaches, even instrumented
        kr_re_free(re);
    }
}

} // namespace
