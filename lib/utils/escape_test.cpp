/*
 * Checks the context escapers against tables of input and exact expected output. Small helper
 * classes and builders make the argument values that plain literals cannot express, such as
 * objects, failing encoders and references. Each row then goes through an escaper, either by
 * RunRows or by a loop of the test's own when the input is generated. The argument printing is
 * tested apart from the escapers, and long inputs are tried at many offsets. The last group calls
 * the escapers through the name table, pins the relation tables and compares results between
 * threads.
 */
#include "lib/utils/escape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace utils {
namespace {

using Args = std::vector<Value>;

// Supplies a Stringer whose text each test picks; it has no JSON form, so jsValEscaper has to
// quote the text as a string.
class Named : public Stringer {
 public:
  explicit Named(std::string s) : s_(std::move(s)) {}
  std::string String() const override { return s_; }

 private:
  std::string s_;
};

// Holds a whole Result, so the same class serves for a successful encoding and for a failing one.
// The text is handed over unchecked, which lets a row supply an empty encoding.
class Encoded : public JSONMarshaler {
 public:
  explicit Encoded(base::Result<std::string> r) : r_(std::move(r)) {}
  base::Result<std::string> MarshalJSON() const override { return r_; }

 private:
  base::Result<std::string> r_;
};

// Both a text form and its own JSON.
class Both : public Stringer, public JSONMarshaler {
 public:
  // The two forms differ on purpose: output {"k":1} proves that the JSON encoding won over the
  // text form when jsValEscaper gets this object alone.
  std::string String() const override { return "text-form"; }
  base::Result<std::string> MarshalJSON() const override { return std::string("{\"k\":1}"); }
};

// Goes through the shared_ptr constructor of Value, so copies of a row's arguments share one
// object.
Value Obj(std::string s) { return Value(std::make_shared<Named>(std::move(s))); }
Value Json(std::string s) { return Value(std::make_shared<Encoded>(base::Result<std::string>(std::move(s)))); }
// The text becomes the error's message, which jsValEscaper is expected to show inside a script
// comment.
Value FailingJson(std::string text) {
  return Value(std::make_shared<Encoded>(base::Result<std::string>(base::Error::New(std::move(text)))));
}
// Calls can be nested to build a chain: RefTo(RefTo(x)) needs two steps to reach x. An empty
// reference cannot be made this way and is written Value::Ref(nullptr).
Value RefTo(Value v) { return Value::Ref(std::make_shared<const Value>(std::move(v))); }

// One call and its exact result. In args, {} means no values at all while {""} means one empty
// text; the two are different inputs even where an escaper answers them alike.
struct Row {
  const char* what;
  EscaperFn fn;
  Args args;
  std::string want;
};

// Uses EXPECT, not ASSERT, so a failing row does not hide the rows after it; the trace adds the
// row's label to the message.
void RunRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.fn(r.args), r.want);
  }
}

// The three UTF-8 bytes of U+FFFD, the replacement character. It serves as the expected output for
// NUL in HTML and also as an input of its own.
const std::string kFFFD = "\xEF\xBF\xBD";

// Pins how arguments become one text. A blank goes only between neighbours of which neither is a
// text: {1, 2} gives "1 2", while {"a", 1, "b", 2} gives "a1b2" because each pair contains a text.
// A typed text keeps its kind only when it is the sole argument, directly or behind references;
// next to another value the kind falls back to plain, so its content is escaped like any other.
TEST(Stringify, DefaultForms) {
  struct SRow {
    const char* what;
    Args args;
    std::string text;
    ContentKind kind;
  };
  const std::vector<SRow> rows = {
      {"text", {"a b"}, "a b", ContentKind::kPlain},
      {"typed", {HTML("<b>")}, "<b>", ContentKind::kHTML},
      {"typed behind references", {RefTo(RefTo(URL("/x")))}, "/x", ContentKind::kURL},
      {"typed among others is plain", {HTML("<b>"), "c"}, "<b>c", ContentKind::kPlain},
      {"no values", {}, "", ContentKind::kPlain},
      {"numbers get blanks", {1, 2}, "1 2", ContentKind::kPlain},
      {"texts get none", {"a", 1, "b", 2}, "a1b2", ContentKind::kPlain},
      {"typed texts are texts", {1, JS("x"), 2}, "1x2", ContentKind::kPlain},
      {"null", {nullptr}, "<nil>", ContentKind::kPlain},
      {"empty reference", {Value::Ref(nullptr)}, "<nil>", ContentKind::kPlain},
      {"reference to text counts as text", {1, RefTo("t"), 2}, "1t2", ContentKind::kPlain},
      {"bool, float, unsigned",
       {true, 1.5, uint64_t{18446744073709551615u}},
       "true 1.5 18446744073709551615",
       ContentKind::kPlain},
      {"large float", {1e21}, "1e+21", ContentKind::kPlain},
      {"error", {base::Error::New("boom"), 3}, "boom 3", ContentKind::kPlain},
      {"absent error", {base::Error()}, "<nil>", ContentKind::kPlain},
      {"stringer", {Obj("S"), Obj("T")}, "S T", ContentKind::kPlain},
      {"stringer behind reference", {RefTo(Obj("S"))}, "S", ContentKind::kPlain},
      {"list", {Value::List{1, "a", Value::List{2}}}, "[1 a [2]]", ContentKind::kPlain},
      {"map", {Value::Map{{"b", "x"}, {"a", 1}}}, "map[a:1 b:x]", ContentKind::kPlain},
  };
  for (const SRow& r : rows) {
    SCOPED_TRACE(r.what);
    // The result may borrow its text from the arguments. They live in rows, which outlasts s, so
    // reading s.text() below is valid; a temporary argument list here would leave it dangling.
    Stringified s = stringify(r.args);
    EXPECT_EQ(s.text(), r.text);
    EXPECT_EQ(s.kind, r.kind);
  }
}

// Shows how three escapers treat typed HTML differently. htmlEscaper returns it unchanged,
// rcdataEscaper escapes the markup but keeps existing references such as &amp;, and attrEscaper
// first drops the tags and then does the same. In "I <3 &lt;" the first < starts no tag, so it
// stays as text and becomes &lt;, while the reference after it is not escaped twice. In the long
// row the < sits at offset 40, inside the third 16-byte block.
TEST(HtmlEscapers, HtmlTable) {
  RunRows({
      {"NUL", htmlEscaper, {std::string(1, '\0')}, kFFFD},
      {"double quote", htmlEscaper, {"\""}, "&#34;"},
      {"ampersand", htmlEscaper, {"&"}, "&amp;"},
      {"single quote", htmlEscaper, {"'"}, "&#39;"},
      {"plus", htmlEscaper, {"+"}, "&#43;"},
      {"less", htmlEscaper, {"<"}, "&lt;"},
      {"greater", htmlEscaper, {">"}, "&gt;"},
      {"mixed", htmlEscaper, {"a<b c=\"d\">&e</b>"}, "a&lt;b c=&#34;d&#34;&gt;&amp;e&lt;/b&gt;"},
      {"long text, special late",
       htmlEscaper,
       {std::string(40, 'x') + "<" + std::string(20, 'y')},
       std::string(40, 'x') + "&lt;" + std::string(20, 'y')},
      {"unchanged", htmlEscaper, {"caf\u00e9 \uFDD0 = `x`\t"}, "caf\u00e9 \uFDD0 = `x`\t"},
      {"invalid UTF-8 kept", htmlEscaper, {"a\xff<"}, "a\xff&lt;"},
      {"typed HTML", htmlEscaper, {HTML("<b>&amp;</b>")}, "<b>&amp;</b>"},
      {"other typed kinds are escaped", htmlEscaper, {JS("a<b")}, "a&lt;b"},
      {"values", htmlEscaper, {1, "<", 2}, "1&lt;2"},
      // Normalising: HTML input keeps its references.
      {"rcdata plain", rcdataEscaper, {"<&>"}, "&lt;&amp;&gt;"},
      {"rcdata HTML", rcdataEscaper, {HTML("<b>&amp;\"</b>")}, "&lt;b&gt;&amp;&#34;&lt;/b&gt;"},
      {"attr plain", attrEscaper, {"\"&'"}, "&#34;&amp;&#39;"},
      {"attr HTML is stripped", attrEscaper, {HTML("<b title=\"t\">a &amp; \"q\"+</b>")}, "a &amp; &#34;q&#34;&#43;"},
      {"attr HTML text", attrEscaper, {HTML("I <3 &lt;")}, "I &lt;3 &lt;"},
  });
}

// The output must hold together in an attribute value without quotes, so white space, = and the
// backquote are replaced too. Rows on both sides of U+FDD0 to U+FDEF, and U+FFEF next to U+FFF0,
// fix the edges of the replaced ranges. Invalid input is replaced byte by byte: the cut-off
// sequence e2 80 gives two references, not one.
TEST(HtmlEscapers, NospaceTable) {
  RunRows({
      {"NUL", htmlNospaceEscaper, {std::string(1, '\0')}, "&#xfffd;"},
      {"tab", htmlNospaceEscaper, {"\t"}, "&#9;"},
      {"line feed", htmlNospaceEscaper, {"\n"}, "&#10;"},
      {"vertical tab", htmlNospaceEscaper, {"\v"}, "&#11;"},
      {"form feed", htmlNospaceEscaper, {"\f"}, "&#12;"},
      {"carriage return", htmlNospaceEscaper, {"\r"}, "&#13;"},
      {"space", htmlNospaceEscaper, {" "}, "&#32;"},
      {"double quote", htmlNospaceEscaper, {"\""}, "&#34;"},
      {"ampersand", htmlNospaceEscaper, {"&"}, "&amp;"},
      {"single quote", htmlNospaceEscaper, {"'"}, "&#39;"},
      {"plus", htmlNospaceEscaper, {"+"}, "&#43;"},
      {"less", htmlNospaceEscaper, {"<"}, "&lt;"},
      {"equals", htmlNospaceEscaper, {"="}, "&#61;"},
      {"greater", htmlNospaceEscaper, {">"}, "&gt;"},
      {"backquote", htmlNospaceEscaper, {"`"}, "&#96;"},
      {"U+FDD0", htmlNospaceEscaper, {"\uFDD0"}, "&#xfdd0;"},
      {"U+FDEF", htmlNospaceEscaper, {"a\uFDEFb"}, "a&#xfdef;b"},
      {"U+FDCF and U+FDF0 stay", htmlNospaceEscaper, {"\uFDCF\uFDF0"}, "\uFDCF\uFDF0"},
      {"U+FFF0", htmlNospaceEscaper, {"\uFFF0"}, "&#xfff0;"},
      {"U+FFFF", htmlNospaceEscaper, {"\uFFFF"}, "&#xffff;"},
      {"U+FFFD itself", htmlNospaceEscaper, {kFFFD}, "&#xfffd;"},
      {"U+FFEF stays", htmlNospaceEscaper, {"\uFFEF"}, "\uFFEF"},
      {"invalid byte between letters", htmlNospaceEscaper, {"a\xffz"}, "a&#xfffd;z"},
      {"truncated sequence is two bytes", htmlNospaceEscaper, {"a\xe2\x80z"}, "a&#xfffd;&#xfffd;z"},
      {"other non-ASCII stays", htmlNospaceEscaper, {"\u00e9\u4e2d\U0001F600"}, "\u00e9\u4e2d\U0001F600"},
      {"HTML is stripped and normalised", htmlNospaceEscaper, {HTML("<b>a b&amp;\uFDD0</b>")}, "a&#32;b&amp;&#xfdd0;"},
  });
}

// Long texts are scanned 16 bytes at a time: a replaced or kept character
// at any offset, also one that straddles two blocks or ends the text, gives
// the same as on its own.
TEST(Replacement, AnyPositionInLongTexts) {
  // The piece is a std::string because one row holds a single NUL, which a C string would lose.
  struct PRow {
    const char* what;
    EscaperFn fn;
    std::string piece, want;
  };
  const PRow rows[] = {
      {"html <", htmlEscaper, "<", "&lt;"},
      {"html NUL", htmlEscaper, std::string(1, '\0'), kFFFD},
      {"html keeps multi-byte", htmlEscaper, "\u00e9\U0001F600", "\u00e9\U0001F600"},
      {"nospace U+FDD0", htmlNospaceEscaper, "\uFDD0", "&#xfdd0;"},
      {"nospace invalid", htmlNospaceEscaper, "\xff", "&#xfffd;"},
      {"nospace keeps 4-byte", htmlNospaceEscaper, "\U0001F600", "\U0001F600"},
      {"nospace space", htmlNospaceEscaper, " ", "&#32;"},
      {"js string U+2028", jsStrEscaper, "\u2028", "\\u2028"},
      {"js string keeps U+2027", jsStrEscaper, "\u2027", "\u2027"},
      {"js string quote", jsStrEscaper, "'", "\\x27"},
      {"js regexp dot", jsRegexpEscaper, ".", "\\."},
      {"url blank", urlEscaper, " ", "%20"},
  };
  for (const PRow& r : rows) {
    // Offsets 0 to 39 put the piece at each place within the first two blocks and into the third.
    // For example, the three bytes of U+2028 at offset 15 fall on 15, 16 and 17, across a block
    // edge. Tail 0 lets the text end with the piece, and tail 23 leaves more than a whole block
    // after it.
    for (size_t off = 0; off < 40; ++off) {
      for (size_t tail : {size_t{0}, size_t{1}, size_t{23}}) {
        SCOPED_TRACE(std::string(r.what) + " at " + std::to_string(off) + ", tail " + std::to_string(tail));
        // The filler letters x and y pass unchanged through each escaper used here, so they can be
        // repeated as they are in the expected text.
        const std::string head(off, 'x'), rest(tail, 'y');
        EXPECT_EQ(r.fn(Args{head + r.piece + rest}), head + r.want + rest);
        // Two of them, the second right after the first.
        EXPECT_EQ(r.fn(Args{head + r.piece + r.piece + rest}), head + r.want + r.want + rest);
      }
    }
  }
}

// A hex escape in CSS runs on over following hex digits and swallows one white space after it.
// "a:b" written as \3ab would therefore name another character, so a blank closes the escape: \3a
// b. The blank is also needed at the end of the text, since what follows in the page is not known.
// Before 'g' it can be left out.
TEST(CssEscaper, TableAndSpaces) {
  struct CRow {
    char c;
    std::string repl;
  };
  const CRow table[] = {
      {'\0', "\\0"}, {'\t', "\\9"},  {'\n', "\\a"}, {'\f', "\\c"}, {'\r', "\\d"}, {'"', "\\22"},
      {'&', "\\26"}, {'\'', "\\27"}, {'(', "\\28"}, {')', "\\29"}, {'+', "\\2b"}, {'/', "\\2f"},
      {':', "\\3a"}, {';', "\\3b"},  {'<', "\\3c"}, {'>', "\\3e"}, {'{', "\\7b"}, {'}', "\\7d"},
  };
  for (const CRow& r : table) {
    // Printed as a number, because several of these characters are control characters and would
    // not be readable in a failure message.
    SCOPED_TRACE(static_cast<int>(r.c));
    const Args mid{std::string("x") + r.c + "g"};
    EXPECT_EQ(cssEscaper(mid), "x" + r.repl + "g");  // 'g' is no hex digit: no space
    const Args end{std::string("x") + r.c};
    EXPECT_EQ(cssEscaper(end), "x" + r.repl + " ");
  }
  // In ":\tz" the blank after \3a is decided by the tab in the input, even though the tab itself
  // comes out as \9; that second escape gets no blank, as z is no hex digit. A doubled backslash
  // is not a hex escape and so needs no closing blank.
  RunRows({
      {"hex digit after", cssEscaper, {"a:b"}, "a\\3a b"},
      {"end of text", cssEscaper, {"a;"}, "a\\3b "},
      {"upper-case hex digit after", cssEscaper, {"(F"}, "\\28 F"},
      {"white space after", cssEscaper, {":\tz"}, "\\3a \\9z"},
      {"backslash gets no space", cssEscaper, {"\\a\\"}, "\\\\a\\\\"},
      {"unchanged", cssEscaper, {"color red 10px \u00e9"}, "color red 10px \u00e9"},
      {"typed CSS is still escaped", cssEscaper, {CSS("a;b")}, "a\\3b b"},
  });
}

// The filter judges the decoded value, so an escape cannot hide a forbidden one: \3b becomes a
// semicolon and e\78pression becomes expression, and both are refused. The returned text is the
// decoded one too, as \72 ed gives red. The word check ignores case and skips dashes and blanks
// but not underscores, which is why moz_binding passes. Typed CSS skips these checks.
TEST(CssValueFilter, AcceptsAndRejects) {
  RunRows({
      {"plain value", cssValueFilter, {"red"}, "red"},
      {"with units and dash", cssValueFilter, {"-10px"}, "-10px"},
      {"decoded", cssValueFilter, {"\\72 ed"}, "red"},
      {"typed CSS unchanged", cssValueFilter, {CSS("url(x); a:b")}, "url(x); a:b"},
      {"two dashes", cssValueFilter, {"a--b"}, "ZgotmplZ"},
      {"expression", cssValueFilter, {"Expression"}, "ZgotmplZ"},
      {"expression with junk between", cssValueFilter, {"ex-pr ession"}, "ZgotmplZ"},
      {"escaped expression", cssValueFilter, {"e\\78pression"}, "ZgotmplZ"},
      {"moz-binding", cssValueFilter, {"-moz-binding"}, "ZgotmplZ"},
      {"mozbinding underscore is kept", cssValueFilter, {"moz_binding"}, "moz_binding"},
      {"escaped semicolon", cssValueFilter, {"\\3b"}, "ZgotmplZ"},
  });
  // The explicit length 14 is needed because the list starts with NUL; without it the string would
  // be empty and the loop would test nothing.
  for (char c : std::string("\0\"'()/;@[\\]`{}", 14)) {
    SCOPED_TRACE(static_cast<int>(c));
    // A literal backslash survives decoding only when written twice.
    const Args a{std::string("a") + (c == '\\' ? std::string("\\\\") : std::string(1, c)) + "z"};
    EXPECT_EQ(cssValueFilter(a), "ZgotmplZ");
  }
}

// Names are lower-cased before they are looked up, so HREF is refused like href. Only ASCII
// letters and digits pass: the Kelvin sign, which Unicode folds to k, must not turn into "kind".
// Typed attributes come back unchanged, even with a value attached.
TEST(HtmlNameFilter, Names) {
  RunRows({
      {"lower-cased", htmlNameFilter, {"Width"}, "width"},
      {"letters and digits", htmlNameFilter, {"h1x"}, "h1x"},
      {"typed attribute unchanged", htmlNameFilter, {HTMLAttr("a=\"b\"")}, "a=\"b\""},
      {"empty", htmlNameFilter, {""}, "ZgotmplZ"},
      {"URL attribute", htmlNameFilter, {"HREF"}, "ZgotmplZ"},
      {"event handler", htmlNameFilter, {"onclick"}, "ZgotmplZ"},
      {"style", htmlNameFilter, {"style"}, "ZgotmplZ"},
      {"unsafe", htmlNameFilter, {"type"}, "ZgotmplZ"},
      {"dash", htmlNameFilter, {"aria-label"}, "ZgotmplZ"},
      {"non-ASCII", htmlNameFilter, {"\u00e9"}, "ZgotmplZ"},
      {"Kelvin sign does not fold", htmlNameFilter, {"\u212Aind"}, "ZgotmplZ"},
  });
}

// Quotes, & and the angle brackets come out as \x escapes rather than with a plain backslash, so
// none of them appears literally in the result. U+2028 and U+2029 end a line in older JavaScript
// and are escaped, while their neighbours U+2027 and U+202A, which share the lead bytes e2 80,
// must stay. The stray byte f0 before U+2028 must not swallow the separator as part of a longer
// sequence. A JSStr keeps its backslashes, as they already belong to escapes, but its quotes are
// still replaced.
TEST(JsEscapers, StringTable) {
  RunRows({
      {"NUL", jsStrEscaper, {std::string(1, '\0')}, "\\0"},
      {"tab", jsStrEscaper, {"\t"}, "\\t"},
      {"line feed", jsStrEscaper, {"\n"}, "\\n"},
      {"vertical tab", jsStrEscaper, {"\v"}, "\\x0b"},
      {"form feed", jsStrEscaper, {"\f"}, "\\f"},
      {"carriage return", jsStrEscaper, {"\r"}, "\\r"},
      {"double quote", jsStrEscaper, {"\""}, "\\x22"},
      {"ampersand", jsStrEscaper, {"&"}, "\\x26"},
      {"single quote", jsStrEscaper, {"'"}, "\\x27"},
      {"plus", jsStrEscaper, {"+"}, "\\x2b"},
      {"slash", jsStrEscaper, {"/"}, "\\/"},
      {"less", jsStrEscaper, {"<"}, "\\x3c"},
      {"greater", jsStrEscaper, {">"}, "\\x3e"},
      {"backslash", jsStrEscaper, {"\\"}, "\\\\"},
      {"line separator", jsStrEscaper, {"a\u2028b"}, "a\\u2028b"},
      {"paragraph separator", jsStrEscaper, {"\u2029"}, "\\u2029"},
      {"neighbours stay", jsStrEscaper, {"\u2027\u202A\xe2\x80"}, "\u2027\u202A\xe2\x80"},
      {"invalid before separator", jsStrEscaper, {"\xf0\u2028"}, "\xf0\\u2028"},
      {"unchanged", jsStrEscaper, {"caf\u00e9 x.y()"}, "caf\u00e9 x.y()"},
      {"typed string keeps backslashes", jsStrEscaper, {JSStr("a\\n\"b")}, "a\\n\\x22b"},
      {"other typed kinds are escaped", jsStrEscaper, {JS("\\")}, "\\\\"},
  });
}

// An empty pattern must become (?:), because two slashes with nothing between them start a comment
// in JavaScript. Unlike jsStrEscaper, this one gives a JSStr no special treatment: its backslash
// is doubled.
TEST(JsEscapers, RegexpTable) {
  std::vector<Row> rows = {
      {"empty", jsRegexpEscaper, {""}, "(?:)"},
      {"no values", jsRegexpEscaper, {}, "(?:)"},
      {"string entries", jsRegexpEscaper, {"\\/\"\n\u2028"}, "\\\\\\/\\x22\\n\\u2028"},
      {"unchanged", jsRegexpEscaper, {"abc"}, "abc"},
      {"typed string is escaped in full", jsRegexpEscaper, {JSStr("\\.")}, "\\\\\\."},
  };
  for (char c : std::string("$()*-.?[]^{|}")) {
    // These rows share one label, so a failure is told apart by the character in the expected
    // text.
    rows.push_back({"metacharacter", jsRegexpEscaper, {std::string("a") + c}, std::string("a\\") + c});
  }
  RunRows(rows);
}

TEST(JsValEscaper, Values) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  RunRows({
      {"integer", jsValEscaper, {42}, " 42 "},
      {"negative", jsValEscaper, {-1}, " -1 "},
      {"unsigned", jsValEscaper, {uint64_t{18446744073709551615u}}, " 18446744073709551615 "},
      {"float", jsValEscaper, {1.5}, " 1.5 "},
      {"large float", jsValEscaper, {1e21}, " 1e+21 "},
      {"small float", jsValEscaper, {1e-7}, " 1e-7 "},
      {"NaN", jsValEscaper, {nan}, " /* json: unsupported number: NaN */null "},
      {"bool", jsValEscaper, {true}, " true "},
      {"null", jsValEscaper, {nullptr}, " null "},
      {"text", jsValEscaper, {"x"}, "\"x\""},
      {"text with quotes and controls", jsValEscaper, {"a\"\\\n\x01"}, "\"a\\\"\\\\\\n\\u0001\""},
      {"markup cannot end the script", jsValEscaper, {"</script><!--&"}, "\"\\u003c/script\\u003e\\u003c!--\\u0026\""},
      {"line separators", jsValEscaper, {"a\u2028b\u2029"}, "\"a\\u2028b\\u2029\""},
      {"invalid UTF-8", jsValEscaper, {"a\xff"}, "\"a\\ufffd\""},
      {"typed JS unchanged", jsValEscaper, {JS("a + b")}, "a + b"},
      {"typed JS behind reference", jsValEscaper, {RefTo(JS("f()"))}, "f()"},
      {"typed JS string quoted", jsValEscaper, {JSStr("a\\x22b")}, "\"a\\x22b\""},
      {"other typed text is a string", jsValEscaper, {HTML("<b>")}, "\"\\u003cb\\u003e\""},
      {"stringer", jsValEscaper, {Obj("S")}, "\"S\""},
      {"error", jsValEscaper, {base::Error::New("boom")}, "\"boom\""},
      {"marshaler", jsValEscaper, {Json("{\"a\":1}")}, "{\"a\":1}"},
      {"marshaler before stringer", jsValEscaper, {Value(std::make_shared<Both>())}, "{\"k\":1}"},
      {"marshaler output padded", jsValEscaper, {Json("true")}, " true "},
      {"marshaler line separator", jsValEscaper, {Json("\"\u2028\"")}, "\"\\u2028\""},
      {"empty marshaler output", jsValEscaper, {Json("")}, " null "},
      {"failing marshaler", jsValEscaper, {FailingJson("bad */ value */")}, " /* bad * / value * / */null "},
      {"list", jsValEscaper, {Value::List{1, "a", nullptr}}, "[1,\"a\",null]"},
      {"map", jsValEscaper, {Value::Map{{"b", 1}, {"a", Value::List{}}}}, "{\"a\":[],\"b\":1}"},
      {"failure inside a list", jsValEscaper, {Value::List{FailingJson("inner")}}, " /* inner */null "},
      {"several values are one text", jsValEscaper, {1, 2, "x"}, "\"1 2x\""},
      {"several values use text forms", jsValEscaper, {Json("{}"), Obj("S")}, "\"{} S\""},
  });
}

// A scheme counts only when no slash comes before the colon, so a/b:c passes as a relative address
// while " javascript:x" is refused. The escaper and the normalizer differ on reserved characters
// and percent signs: "%2F" becomes %252F in the first, and a valid escape is kept by the second.
// The normalizer still repairs a percent sign without two hex digits after it, so "%zz%2%" gives
// %25zz%252%25. Other characters are encoded byte by byte, é as %c3%a9.
TEST(UrlEscapers, FilterAndProcessors) {
  RunRows({
      {"filter: javascript", urlFilter, {"javascript:x"}, "#ZgotmplZ"},
      {"filter: any case", urlFilter, {"JavaScript:x"}, "#ZgotmplZ"},
      {"filter: data", urlFilter, {"data:text/html,x"}, "#ZgotmplZ"},
      {"filter: empty scheme", urlFilter, {":x"}, "#ZgotmplZ"},
      {"filter: blank before scheme", urlFilter, {" javascript:x"}, "#ZgotmplZ"},
      {"filter: http", urlFilter, {"http://a/b"}, "http://a/b"},
      {"filter: HTTPS", urlFilter, {"HTTPS://a"}, "HTTPS://a"},
      {"filter: MailTo", urlFilter, {"MailTo:a@b"}, "MailTo:a@b"},
      {"filter: colon after slash", urlFilter, {"/a:b"}, "/a:b"},
      {"filter: relative with colon later", urlFilter, {"a/b:c"}, "a/b:c"},
      {"filter: no colon", urlFilter, {"a?b#c"}, "a?b#c"},
      {"filter: typed URL", urlFilter, {URL("javascript:x")}, "javascript:x"},
      {"escaper: blank", urlEscaper, {"a b"}, "a%20b"},
      {"escaper: unreserved stay", urlEscaper, {"azAZ09-._~"}, "azAZ09-._~"},
      {"escaper: reserved escaped", urlEscaper, {"!#$&*+,/:;=?@[]"}, "%21%23%24%26%2a%2b%2c%2f%3a%3b%3d%3f%40%5b%5d"},
      {"escaper: percent", urlEscaper, {"%2F"}, "%252F"},
      {"escaper: others", urlEscaper, {"'()\"<>\\^`{|}"}, "%27%28%29%22%3c%3e%5c%5e%60%7b%7c%7d"},
      {"escaper: UTF-8 and invalid", urlEscaper, {"\u00e9\xff"}, "%c3%a9%ff"},
      {"escaper: NUL", urlEscaper, {std::string(1, '\0')}, "%00"},
      {"escaper: typed URL is normalised", urlEscaper, {URL("/a b?c=d")}, "/a%20b?c=d"},
      {"normalizer", urlNormalizer, {"a%2Fb c"}, "a%2Fb%20c"},
      {"normalizer: reserved stay", urlNormalizer, {"!#$&*+,/:;=?@[]"}, "!#$&*+,/:;=?@[]"},
      {"normalizer: bad escapes", urlNormalizer, {"%zz%2%"}, "%25zz%252%25"},
      {"normalizer: escape at end", urlNormalizer, {"a%2f"}, "a%2f"},
      {"normalizer: others", urlNormalizer, {"'(\""}, "%27%28%22"},
  });
}

// The arguments leave no trace in the output, not even typed HTML.
TEST(CommentEscaper, AlwaysEmpty) {
  RunRows({
      {"text", commentEscaper, {"x --> y"}, ""},
      {"typed", commentEscaper, {HTML("<b>")}, ""},
      {"several", commentEscaper, {1, 2}, ""},
  });
}

// Checks each entry by what it returns, so two swapped functions are noticed. The inputs are
// picked to separate near relatives: the dot in "a.b'" is escaped for a regular expression but not
// for a string, and the slash in "a/b c" becomes %2f in urlescaper but stays in urlnormalizer.
TEST(Tables, FunctionTableByBehaviour) {
  InitTextTables();
  struct FRow {
    std::string word;
    Args args;
    std::string want;
  };
  const FRow rows[] = {
      {"attrescaper", {HTML("<b>a \"x\"</b>")}, "a &#34;x&#34;"},
      {"commentescaper", {"x"}, ""},
      {"cssescaper", {"a:b"}, "a\\3a b"},
      {"cssvaluefilter", {"\\72 ed"}, "red"},
      {"htmlnamefilter", {"Width"}, "width"},
      {"htmlescaper", {HTML("<b>")}, "<b>"},
      {"jsregexpescaper", {"a.b'"}, "a\\.b\\x27"},
      {"jsstrescaper", {"a.b'"}, "a.b\\x27"},
      {"jsvalescaper", {42}, " 42 "},
      {"nospaceescaper", {"a b"}, "a&#32;b"},
      {"rcdataescaper", {HTML("<&amp;")}, "&lt;&amp;"},
      {"urlescaper", {"a/b c"}, "a%2fb%20c"},
      {"urlfilter", {"javascript:x"}, "#ZgotmplZ"},
      {"urlnormalizer", {"a/b c"}, "a/b%20c"},
  };
  const auto& funcs = EscaperFuncs();
  std::vector<std::string> want_names;
  // The prefix is written out rather than taken from kEscaperPrefix, so a changed prefix in the
  // table shows up as a failure.
  for (const FRow& r : rows) want_names.push_back("_utils_tmpl_" + r.word);
  // The map yields its names in sorted order while the rows are not sorted. Comparing the full
  // lists also catches a name that is extra or absent.
  std::sort(want_names.begin(), want_names.end());
  std::vector<std::string> names;
  for (const auto& [name, fn] : funcs) names.push_back(name);
  EXPECT_EQ(names, want_names);
  for (const FRow& r : rows) {
    SCOPED_TRACE(r.word);
    auto it = funcs.find("_utils_tmpl_" + r.word);
    // Must be an ASSERT: going on after a failed lookup would dereference end().
    ASSERT_NE(it, funcs.end());
    EXPECT_EQ(it->second(r.args), r.want);
  }
}

// Whole maps are compared, so an added entry fails as well as a lost one.
TEST(Tables, EquivalenceAndRedundancy) {
  const std::string p = "_utils_tmpl_";
  const std::map<std::string, std::string, std::less<>> want_equiv = {
      {p + "attrescaper", "html"},   {p + "htmlescaper", "html"},    {p + "nospaceescaper", "html"},
      {p + "rcdataescaper", "html"}, {p + "urlescaper", "urlquery"}, {p + "urlnormalizer", "urlquery"},
  };
  EXPECT_EQ(EscaperEquivalents(), want_equiv);
  // An escaper is redundant when the one before it leaves nothing for it to change. cssescaper,
  // for instance, already replaces each character that the HTML table replaces, so attrescaper has
  // no work left; nospaceescaper is not listed there, because it would still alter the blanks that
  // close CSS escapes.
  const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> want_redundant = {
      {p + "commentescaper", {p + "attrescaper", p + "nospaceescaper", p + "htmlescaper"}},
      {p + "cssescaper", {p + "attrescaper"}},
      {p + "jsregexpescaper", {p + "attrescaper"}},
      {p + "jsstrescaper", {p + "attrescaper"}},
      {p + "urlescaper", {p + "urlnormalizer"}},
  };
  EXPECT_EQ(RedundantEscapers(), want_redundant);
  // Every name in the two tables is an escaper.
  for (const auto& [name, _] : want_equiv) EXPECT_TRUE(EscaperFuncs().contains(name)) << name;
}

// Many threads on the shared tables give what one thread gives.
TEST(Tables, ConcurrentCallsAgree) {
  // The page mixes title, style, attributes, a comment and a script holding a quoted end tag, so
  // that StripTags passes through many of its states in each round.
  const std::string page =
      "<html><head><title>T\u00e9</title><style>p{}</style></head><body><p class=\"x\">a &amp; b</p>"
      "<a href='/q?x=1'>link</a><!-- c --><script>var s = \"</b>\";</script> end</body></html>";
  // The reference results are computed on this thread before the others start.
  const std::string want_strip = StripTags(page);
  const std::string want_html = htmlEscaper(Args{page});
  const std::string want_url = urlEscaper(Args{page});
  // One slot per thread, so no lock is needed. The element type is int because std::vector<bool>
  // packs neighbours into shared words, and writing those from different threads would be a data
  // race.
  std::vector<int> ok(8, 0);
  {
    // The inner block matters: the jthread destructors join at its end, so the slots are read only
    // after the threads have finished writing, and the captured locals outlive their users.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is copied because the loop goes on changing it while the thread runs; the rest can be
      // captured by reference.
      threads.emplace_back([&, t] {
        // Called from eight threads at once, this also requires that repeated and simultaneous
        // initialisation does no harm.
        InitTextTables();
        bool good = true;
        for (int i = 0; i < 200; ++i) {
          // With &= one wrong round keeps the flag false, whatever later rounds give.
          good &= StripTags(page) == want_strip;
          good &= htmlEscaper(Args{page}) == want_html;
          good &= urlEscaper(Args{page}) == want_url;
        }
        ok[t] = good ? 1 : 0;
      });
    }
  }
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 1) << t;
  // Equal results alone could all be wrong, so the stripped text is also pinned to a literal. Tags
  // vanish without leaving a blank, which joins "b" and "link" into "blink"; the contents of
  // style, script and comment are dropped, and &amp; stays undecoded.
  EXPECT_EQ(want_strip, "T\u00e9a &amp; blink end");
}

}  // namespace
}  // namespace utils
