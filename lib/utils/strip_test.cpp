/*
 * Pins down the tag stripper and the context state machine beneath it with tables of inputs and
 * expected results. End-to-end rows go through StripTags. The transition tests instead hand one
 * context and one piece of text to the function chosen for that state, then compare the resulting
 * context and the number of bytes consumed. The remaining tests call the helpers directly: script
 * context, CSS unescaping, keyword matching, attribute types and tag names. The loops put the
 * current row into the failure trace, because the rows of a table share the same expectation
 * lines.
 */
#include "lib/utils/strip.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace utils {

// googletest finds this by argument-dependent lookup when a Context comparison fails, so it has to
// stay in namespace utils beside Context. Moved into the anonymous namespace below it would not be
// found, and failures would no longer show the readable text form.
void PrintTo(const Context& c, std::ostream* os) { *os << c.String(); }

namespace {

using detail::Step;

// The rows go from text that must survive whole, through tags and special elements, to errors.
// Some results are less obvious. In "<title>a<b>c</title>" only "a" is kept, since the text from
// the inner '<' up to the end tag is dropped. In the script row holding '</scr' + 'ipt>', the
// split marker does not close the element, so only "z" comes out. After an error nothing more is
// emitted, but text kept before it stays: "ok<a =x>rest" gives "ok".
TEST(StripTags, Cases) {
  struct Row {
    std::string in, want;
  };
  const Row rows[] = {
      // Texts that never complete a tag or comment stay whole.
      {"", ""},
      {"I <3 Ponies!", "I <3 Ponies!"},
      {"a < b", "a < b"},
      {"x<y", "x<y"},
      {"a<", "a<"},
      {"a</", "a</"},
      {"plain text, no markup", "plain text, no markup"},
      {"<1 and <-", "<1 and <-"},
      {"a</ b", "a</ b"},
      {"x-<b", "x-<b"},  // the tag reaches the end: nothing left the text state
      // Tags.
      {"<b>Hi</b>", "Hi"},
      {"<div title=\"1>2\">x</div>", "x"},
      {"<div title='1>2'>x</div>", "x"},
      {"<p>a</p>b", "ab"},
      {"<br/>x", "x"},
      {"<input checked disabled>x", "x"},
      {"<a\thref = \"u\"\n>t</a>", "t"},
      {"<x-y>1</x-y><x:y>2</x:y>", "12"},
      {"<x->1", "1"},  // the name ends before the dash, which is read as an attribute
      {"<b>&iexcl;Hi!</b> <script>x</script>", "&iexcl;Hi! "},
      // Special elements.
      {"<script>if (a<b) x()</script>after", "after"},
      {"<script>var s = '</scr' + 'ipt>';</script>z", "z"},
      {"<style>p{}</style>s", "s"},
      {"<textarea>abc</textarea>", "abc"},
      {"<TITLE>t</Title>", "t"},
      {"<title>a<b>c</title>", "a"},
      {"<script>never closed", ""},
      {"<script src=x>body</script>ok", "ok"},
      // Comments.
      {"x<!-- c -->y", "xy"},
      {"x<!-- unterminated", "x"},
      {"a<!---->b<!-- <b>x</b> -->c", "abc"},
      // Attribute values.
      {"<a href='q", ""},
      {"<a href=x>y</a>z", "yz"},
      {"<a href=x title=y>t", "t"},
      {"<a onclick=\"f('>')\" style='a:b'>t</a>", "t"},
      // Errors stop the output.
      {"<a \"b\">x", ""},
      {"<a b'c>x", ""},
      {"ok<a =x>rest", "ok"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(StripTags(r.in), r.want);
  }
}

// Shows why the end marker cannot be located in a lower-cased copy of the text. In the first row
// the body takes 3+2+3 = 8 bytes but 1+3+2 = 6 once lower-cased, so an offset from the copy would
// cut two bytes early. In the title row the body is 3*2+1 = 7 bytes against 3*3+1 = 10, and the
// cut would land three bytes late.
TEST(StripTags, EndMarkerAnyCaseAfterMultiByteText) {
  struct Row {
    std::string in, want;
  };
  // U+212A KELVIN SIGN (3 bytes) lower-cases to "k" (1 byte), U+0130 (2
  // bytes) to "i" and a combining dot (3 bytes), U+1E9E (3 bytes) to U+00DF
  // (2 bytes): the kept text must be cut at the marker's own position.
  const Row rows[] = {
      {"<textarea>\u212A\u0130\u1E9E</TeXtArEa>after", "\u212A\u0130\u1E9Eafter"},
      {"<title>\u0130\u0130\u0130x</TITLE>", "\u0130\u0130\u0130x"},
      {"<script>\u212A\u212A</SCRIPT>z", "z"},
      {"<STYLE>\u1E9E</sTyLe>s", "s"},
      // Only ASCII letters fold: U+017F (long s) and U+0130 are no 's' or 'i'.
      {"<style>a</\u017Ftyle>b</style>c", "c"},
      {"<title>a</t\u0130tle>b</title>c", "ac"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(StripTags(r.in), r.want);
  }
}

// Checks two invariants on input that is cut off in the middle of markup, is not valid UTF-8 or
// holds a NUL byte, without fixing the exact output of each. The text with the NUL is built with
// an explicit length of 3, because a plain literal would end at the NUL and test only "a".
TEST(StripTags, NeverLongerAndKeepsTextWithoutTags) {
  const std::string texts[] = {
      "\xff\xfe<", std::string("a\0b", 3), "<<<<", "<!-", "<!--", "<a", "<a b", "<a b=", "<a b=\"", "</a", "</1", "<a/",
      "<\xff>"};
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    const std::string out = StripTags(t);
    EXPECT_LE(out.size(), t.size());
    // Applies to the "a\0b" text alone; the others all contain a '<', so for them only the length
    // bound is checked.
    if (t.find('<') == std::string::npos) {
      EXPECT_EQ(out, t);
    }
  }
}

// The numbers probe the edges of both tables: stateError is 23 and elementTitle is 4, so 24 and 5
// are the first values out of range. The functions take an int, so -1 arrives as it is and the
// lower bound needs checking too. Adding a state or element shifts these edges, and the rows have
// to move with them.
TEST(Names, StatesAndElements) {
  EXPECT_EQ(StateName(stateText), "stateText");
  EXPECT_EQ(StateName(stateCSSURL), "stateCSSURL");
  EXPECT_EQ(StateName(stateError), "stateError");
  EXPECT_EQ(StateName(24), "illegal state 24");
  EXPECT_EQ(StateName(-1), "illegal state -1");
  EXPECT_EQ(ElementName(elementNone), "elementNone");
  EXPECT_EQ(ElementName(elementTitle), "elementTitle");
  EXPECT_EQ(ElementName(5), "illegal element 5");
}

TEST(Error, TextForms) {
  struct Row {
    Error e;
    std::string want;
  };
  const Row rows[] = {
      {{2, "page", 7, "bad"}, "utils/template:page:7: bad"},
      {{2, "", 7, "bad"}, "utils/template::7: bad"},
      {{2, "", 0, "bad"}, "utils/template: bad"},
      {{2, "page", 0, "bad"}, "utils/template:page: bad"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.e.String(), r.want);
}

// One step of the state machine. Context fields not named in a row's initializer keep their
// defaults, so `want` also states which fields the step must have reset, not just the ones it
// sets. The name serves only the failure trace.
struct TransitionRow {
  const char* name;
  Context from;
  std::string in;
  Context want;
  size_t consumed;
};

// Picks the function through TransitionFor, so a row also checks that the state is mapped to the
// right transition. The contexts are compared field by field including the error, and since these
// rows expect none, a step that wrongly sets one fails here even if its state is right. The byte
// count is compared separately because a caller resumes scanning from it.
void RunTransitions(const TransitionRow* rows, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    const TransitionRow& r = rows[k];
    SCOPED_TRACE(std::string(r.name) + ": " + r.in);
    const Step got = detail::TransitionFor(r.from.state)(r.from, r.in);
    EXPECT_EQ(got.ctx, r.want);
    EXPECT_EQ(got.consumed, r.consumed);
  }
}

// Every state is the result of at least one row; rows also cover the paths
// that keep the context.
TEST(Transitions, Html) {
  // Byte counts show where the next step takes over. "a<script x" consumes 1+1+6 = 8 and leaves
  // the blank to stateTag. "1<2 <3 <b>" passes two '<' that open no tag and stops after "<b" at 9.
  // "a</TITLE" in RCDATA consumes just the "a", so the end marker is read again as an ordinary end
  // tag. An unquoted attribute value consumes 0, because its first character already belongs to
  // the value, while a quote is consumed. Starting a value clears `attr` but keeps `element`,
  // which is needed when the tag ends.
  const TransitionRow rows[] = {
      {"text: no tag", {}, "abc", {}, 3},
      {"text: '<' last", {}, "ab<", {}, 3},
      {"text: '</' last", {}, "ab</", {}, 4},
      {"text: start tag", {}, "a<script x", {.state = stateTag, .element = elementScript}, 8},
      {"text: end tag has no element", {}, "</script>", {.state = stateTag}, 8},
      {"text: skips non-tags", {}, "1<2 <3 <b>", {.state = stateTag}, 9},
      {"text: comment", {}, "x<!--y", {.state = stateHTMLCmt}, 5},
      {"text: upper-case element", {}, "<TextArea>", {.state = stateTag, .element = elementTextarea}, 9},
      {"comment end", {.state = stateHTMLCmt}, " a -->b", {}, 6},
      {"comment open", {.state = stateHTMLCmt}, " a --", {.state = stateHTMLCmt}, 5},
      {"tag: white space only", {.state = stateTag}, " \t\n", {.state = stateTag}, 3},
      {"tag end", {.state = stateTag}, " >x", {}, 2},
      {"tag end script",
       {.state = stateTag, .element = elementScript},
       ">",
       {.state = stateJS, .element = elementScript},
       1},
      {"tag end style",
       {.state = stateTag, .element = elementStyle},
       ">",
       {.state = stateCSS, .element = elementStyle},
       1},
      {"tag end textarea",
       {.state = stateTag, .element = elementTextarea},
       ">",
       {.state = stateRCDATA, .element = elementTextarea},
       1},
      {"tag end title",
       {.state = stateTag, .element = elementTitle},
       ">",
       {.state = stateRCDATA, .element = elementTitle},
       1},
      {"attr name to end", {.state = stateTag}, " href", {.state = stateAttrName, .attr = AttrKind::kURL}, 5},
      {"attr name",
       {.state = stateTag, .element = elementScript},
       "src=x",
       {.state = stateAfterName, .attr = AttrKind::kURL, .element = elementScript},
       3},
      {"attr style", {.state = stateTag}, "style=", {.state = stateAfterName, .attr = AttrKind::kStyle}, 5},
      {"attr on*", {.state = stateTag}, "onload ", {.state = stateAfterName, .attr = AttrKind::kScript}, 6},
      {"attr plain", {.state = stateTag}, "id>", {.state = stateAfterName}, 2},
      {"attr name continues",
       {.state = stateAttrName, .attr = AttrKind::kURL},
       "ref=",
       {.state = stateAfterName, .attr = AttrKind::kURL},
       3},
      {"attr name still open", {.state = stateAttrName}, "abc", {.state = stateAttrName}, 3},
      {"after name: '='",
       {.state = stateAfterName, .attr = AttrKind::kURL},
       " = x",
       {.state = stateBeforeValue, .attr = AttrKind::kURL},
       2},
      {"after name: valueless",
       {.state = stateAfterName, .attr = AttrKind::kURL},
       " x",
       {.state = stateTag, .attr = AttrKind::kURL},
       1},
      {"after name: blank", {.state = stateAfterName}, "  ", {.state = stateAfterName}, 2},
      {"before value: blank", {.state = stateBeforeValue}, " ", {.state = stateBeforeValue}, 1},
      {"before value: double quote",
       {.state = stateBeforeValue},
       " \"v\"",
       {.state = stateAttr, .delim = Delim::kDoubleQuote},
       2},
      {"before value: single quote URL",
       {.state = stateBeforeValue, .attr = AttrKind::kURL},
       "'v'",
       {.state = stateURL, .delim = Delim::kSingleQuote},
       1},
      {"before value: unquoted script",
       {.state = stateBeforeValue, .attr = AttrKind::kScript},
       "f()",
       {.state = stateJS, .delim = Delim::kSpaceOrTagEnd},
       0},
      {"before value: style",
       {.state = stateBeforeValue, .attr = AttrKind::kStyle, .element = elementTitle},
       "\"",
       {.state = stateCSS, .delim = Delim::kDoubleQuote, .element = elementTitle},
       1},
      {"attr value",
       {.state = stateAttr, .delim = Delim::kDoubleQuote},
       "x>\"",
       {.state = stateAttr, .delim = Delim::kDoubleQuote},
       3},
      {"rcdata end", {.state = stateRCDATA, .element = elementTitle}, "a</TITLE", {}, 1},
      {"rcdata open",
       {.state = stateRCDATA, .element = elementTitle},
       "a</titl",
       {.state = stateRCDATA, .element = elementTitle},
       7},
      {"rcdata without element", {.state = stateRCDATA}, "</title>", {.state = stateRCDATA}, 8},
      {"error keeps", {.state = stateError}, "<b>", {.state = stateError}, 3},
  };
  RunTransitions(rows, std::size(rows));
}

// The URL part only moves forward. Blanks alone do not start the URL, so " \t" leaves it at kNone;
// other text gives kBeforeQuery, and a '?' or '#' anywhere in the piece goes straight to
// kQueryOrFragment, which then sticks. kUnknown is left only by such a character: a plain "x" does
// not prove that the query has not begun. Each row consumes its whole input, as this step does not
// look for the end of the value.
TEST(Transitions, Url) {
  const TransitionRow rows[] = {
      {"empty", {.state = stateURL}, "", {.state = stateURL}, 0},
      {"blank", {.state = stateURL}, " \t", {.state = stateURL}, 2},
      {"path", {.state = stateURL}, "/a/b", {.state = stateURL, .url_part = UrlPart::kBeforeQuery}, 4},
      {"query", {.state = stateURL}, "/a?b", {.state = stateURL, .url_part = UrlPart::kQueryOrFragment}, 4},
      {"fragment",
       {.state = stateURL, .url_part = UrlPart::kBeforeQuery},
       "#x",
       {.state = stateURL, .url_part = UrlPart::kQueryOrFragment},
       2},
      {"stays in query",
       {.state = stateURL, .url_part = UrlPart::kQueryOrFragment},
       "x",
       {.state = stateURL, .url_part = UrlPart::kQueryOrFragment},
       1},
      {"unknown stays",
       {.state = stateURL, .url_part = UrlPart::kUnknown},
       "x",
       {.state = stateURL, .url_part = UrlPart::kUnknown},
       1},
      {"unknown to query",
       {.state = stateURL, .url_part = UrlPart::kUnknown},
       "?",
       {.state = stateURL, .url_part = UrlPart::kQueryOrFragment},
       1},
  };
  RunTransitions(rows, std::size(rows));
}

TEST(Transitions, Script) {
  // The two plain script contexts differ only in what a following '/' means: after `js` it starts
  // a regexp, after `div` it divides.
  const Context js{.state = stateJS};
  const Context div{.state = stateJS, .js_ctx = JSCtx::kDivOp};
  // A closed string or regexp is a value, so it leads to `div`, whereas opening a string resets
  // the slash context to kRegexp. Comments carry the slash context through unchanged: "x //" keeps
  // the kDivOp that "x" produced. In "[/]x/" the slash inside the brackets does not end the
  // regexp, but in "\[/" the bracket is escaped, opens no set, and the slash does. A line comment
  // stops before its terminator, so "ab\ncd" consumes 2 and a lone "\r" consumes 0; progress then
  // comes from the change of state.
  const TransitionRow rows[] = {
      {"no special", js, "a = b", div, 5},
      {"no special after operator", div, "a =", js, 3},
      {"double quote", div, "x = \"", {.state = stateJSDqStr}, 5},
      {"single quote", div, "'", {.state = stateJSSqStr}, 1},
      {"regexp", js, "x(/", {.state = stateJSRegexp}, 3},
      {"division", js, "x /", js, 3},
      {"line comment", js, "x //", {.state = stateJSLineCmt, .js_ctx = JSCtx::kDivOp}, 4},
      {"block comment", js, "/* c", {.state = stateJSBlockCmt}, 2},
      {"dq string end", {.state = stateJSDqStr}, "a\\\"b\"c", div, 5},
      {"dq string open", {.state = stateJSDqStr}, "a'b", {.state = stateJSDqStr}, 3},
      {"sq string end", {.state = stateJSSqStr}, "a\"\\'b'", div, 6},
      {"regexp end", {.state = stateJSRegexp}, "a\\/b/g", div, 5},
      {"slash in charset", {.state = stateJSRegexp}, "[/]x/", div, 5},
      {"escaped bracket", {.state = stateJSRegexp}, "\\[/", div, 3},
      {"regexp open", {.state = stateJSRegexp}, "[a]b", {.state = stateJSRegexp}, 4},
      {"block comment end", {.state = stateJSBlockCmt}, "x*/y", js, 3},
      {"block comment open", {.state = stateJSBlockCmt}, "x*", {.state = stateJSBlockCmt}, 2},
      {"line comment LF", {.state = stateJSLineCmt}, "ab\ncd", js, 2},
      {"line comment CR", {.state = stateJSLineCmt}, "\r", js, 0},
      {"line comment U+2028", {.state = stateJSLineCmt}, "a\u2028", js, 1},
      {"line comment U+2029", {.state = stateJSLineCmt}, "ab\u2029", js, 2},
      {"line comment form feed continues", {.state = stateJSLineCmt}, "a\fb", {.state = stateJSLineCmt}, 3},
  };
  RunTransitions(rows, std::size(rows));
}

TEST(Transitions, Css) {
  const Context css{.state = stateCSS};
  // Line comments end differently here than in script: a form feed ends a CSS comment but not a
  // script one, and U+2028 the reverse. The keyword "url" counts in any case and with blanks
  // before the parenthesis, so "url \t( '" consumes 8, but "myurl(x)" is plain text. A bare URL
  // ends at a blank as well as at ')', and the ending character is consumed: "abc )" takes 4 and
  // leaves the ')'. Strings track the URL part too, which is why an unclosed one ends with
  // kBeforeQuery.
  const TransitionRow rows[] = {
      {"nothing special", css, "p { color: red }", css, 16},
      {"double-quoted string", css, "a[x=\"", {.state = stateCSSDqStr}, 5},
      {"single-quoted string", css, "content: '", {.state = stateCSSSqStr}, 10},
      {"dq url", css, "background: url(\"", {.state = stateCSSDqURL}, 17},
      {"sq url, blanks around", css, "url \t( '", {.state = stateCSSSqURL}, 8},
      {"bare url", css, "URL(x", {.state = stateCSSURL}, 4},
      {"bare url after blanks", css, "url(  x", {.state = stateCSSURL}, 6},
      {"not url: name before", css, "myurl(x)", css, 8},
      {"not url: rgb", css, "rgb(1,2,3) '", {.state = stateCSSSqStr}, 12},
      {"block comment", css, "a /* b", {.state = stateCSSBlockCmt}, 4},
      {"line comment", css, "a // b", {.state = stateCSSLineCmt}, 4},
      {"lone slash", css, "a / b", css, 5},
      {"block comment end", {.state = stateCSSBlockCmt}, "b */ c", css, 4},
      {"line comment LF", {.state = stateCSSLineCmt}, "b\nc", css, 1},
      {"line comment FF", {.state = stateCSSLineCmt}, "\f", css, 0},
      {"line comment CR", {.state = stateCSSLineCmt}, "ab\r", css, 2},
      {"line comment U+2028 continues", {.state = stateCSSLineCmt}, "a\u2028", {.state = stateCSSLineCmt}, 4},
      {"dq string end",
       {.state = stateCSSDqStr},
       "a\\\"b\"",
       {.state = stateCSS, .url_part = UrlPart::kBeforeQuery},
       5},
      {"sq string end", {.state = stateCSSSqStr}, "a'", css, 2},
      {"sq string: other quote",
       {.state = stateCSSSqStr},
       "a\"b",
       {.state = stateCSSSqStr, .url_part = UrlPart::kBeforeQuery},
       3},
      {"dq url end", {.state = stateCSSDqURL}, "/x\"", css, 3},
      {"sq url end", {.state = stateCSSSqURL}, "/x'", css, 3},
      {"bare url ends at ')'", {.state = stateCSSURL}, "a)", css, 2},
      {"bare url ends at blank", {.state = stateCSSURL}, "abc )", css, 4},
      {"bare url ends at tab", {.state = stateCSSURL}, "\t", css, 1},
      {"bare url open: part",
       {.state = stateCSSURL},
       "/a",
       {.state = stateCSSURL, .url_part = UrlPart::kBeforeQuery},
       2},
      {"bare url open: query",
       {.state = stateCSSURL},
       "a#b",
       {.state = stateCSSURL, .url_part = UrlPart::kQueryOrFragment},
       3},
      // An escape updates the URL part from the decoded text so far.
      {"escaped '?'",
       {.state = stateCSSSqURL},
       "a\\?b'",
       {.state = stateCSS, .url_part = UrlPart::kQueryOrFragment},
       5},
      {"escaped hex '#'",
       {.state = stateCSSDqURL},
       "\\23\"",
       {.state = stateCSS, .url_part = UrlPart::kBeforeQuery},
       4},
      {"escaped blank", {.state = stateCSSDqStr}, "\\ \"", {.state = stateCSS}, 3},
  };
  RunTransitions(rows, std::size(rows));
}

// Checks the code and the complete message of each scanning error. The step must report all of its
// input as consumed, leading blanks included, although the excerpt in the message starts at the
// offending text: " =x" is quoted as "=x" while 3 bytes are consumed.
TEST(Transitions, ErrorsWithTheirTexts) {
  struct Row {
    const char* name;
    Context from;
    std::string in;
    int code;
    std::string text;
  };
  const std::string long_name(40, 'n');
  // Each of these letters takes two bytes in UTF-8. The excerpt limit is 32 characters, so 40
  // letters (80 bytes) are cut to 32 letters (64 bytes). A limit counted in bytes would keep only
  // 16, and an odd one could split a letter.
  std::string e40;
  for (int i = 0; i < 40; ++i) e40 += "\u00e9";
  std::string e32;
  for (int i = 0; i < 32; ++i) e32 += "\u00e9";
  const Row rows[] = {
      {"quote in attribute name",
       {.state = stateTag},
       " a\"b\">x",
       2,
       "utils/template: \"\\\"\" in attribute name: \"a\\\"b\\\">x\""},
      {"'<' in attribute name",
       {.state = stateAttrName},
       "ab<c",
       2,
       "utils/template: \"<\" in attribute name: \"ab<c\""},
      {"long attribute name",
       {.state = stateTag},
       long_name + "'",
       2,
       "utils/template: \"'\" in attribute name: \"" + std::string(32, 'n') + "\""},
      {"multi-byte attribute name",
       {.state = stateTag},
       e40 + "'",
       2,
       "utils/template: \"'\" in attribute name: \"" + e32 + "\""},
      {"no attribute name",
       {.state = stateTag},
       " =x",
       2,
       "utils/template: expected space, attr name, or end of tag, but got \"=x\""},
      {"unfinished charset",
       {.state = stateJSRegexp},
       "a[b/",
       7,
       "utils/template: unfinished JS regexp charset: \"a[b/\""},
      {"unfinished JS escape",
       {.state = stateJSSqStr},
       "ab\\",
       8,
       "utils/template: unfinished escape sequence in JS string: \"ab\\\\\""},
      {"unfinished CSS escape",
       {.state = stateCSSSqStr},
       "ab\\",
       8,
       "utils/template: unfinished escape sequence in CSS string: \"ab\\\\\""},
      {"ambiguous slash",
       {.state = stateJS, .js_ctx = JSCtx::kUnknown},
       " /x/",
       10,
       "utils/template: '/' could start a division or regexp: \"/x/\""},
      {"ambiguous slash, long",
       {.state = stateJS, .js_ctx = JSCtx::kUnknown},
       "/" + long_name,
       10,
       "utils/template: '/' could start a division or regexp: \"/" + std::string(31, 'n') + "\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Step got = detail::TransitionFor(r.from.state)(r.from, r.in);
    EXPECT_EQ(got.ctx.state, stateError);
    EXPECT_EQ(got.consumed, r.in.size());
    // ASSERT rather than EXPECT, because the next lines dereference the pointer; a missing error
    // has to end the test here instead of crashing it.
    ASSERT_TRUE(got.ctx.err);
    EXPECT_EQ(got.ctx.err->ErrorCode, r.code);
    EXPECT_EQ(got.ctx.err->String(), r.text);
  }
  // The unknown script context that gives code 10 is left by anything but a slash.
  const Step ok = detail::tJS({.state = stateJS, .js_ctx = JSCtx::kUnknown}, "x /");
  EXPECT_EQ(ok.ctx.state, stateJS);
  // The "x" settles the question before the slash is reached: it is a value, so the '/' divides.
  // An operand must follow a division, so a further slash would start a regexp.
  EXPECT_EQ(ok.ctx.js_ctx, JSCtx::kRegexp);
}

// Apart from the two rows without significant text, which must hand `preceding` back, each row
// passes the opposite of what it wants, so returning the old context cannot pass. Runs of '+' or
// '-' go by parity: "++" acts as a postfix operator and leaves a value, while "+++" is that
// operator plus a binary '+', after which a regexp may start. A dot after a digit ends a number,
// as in "42.", but after a name it is an operator.
TEST(NextJSCtx, RegexpOrDivision) {
  constexpr auto R = JSCtx::kRegexp;
  constexpr auto D = JSCtx::kDivOp;
  struct Row {
    std::string in;
    JSCtx preceding, want;
  };
  const Row rows[] = {
      {"", D, D},          {" \t\n\f\r\u2028\u2029", R, R},
      {"x \u2028", R, D},  {"+", D, R},
      {"++", R, D},        {"+++", D, R},
      {"a ++", R, D},      {"-", D, R},
      {"--", R, D},        {"---", D, R},
      {"+-", D, R},        {"42.", R, D},
      {"x.", D, R},        {".", D, R},
      {"a.b", R, D},       {")", R, D},
      {"]", R, D},         {"\"s\"", R, D},
      {"x", R, D},         {"x1", R, D},
      {"$", R, D},         {"42", R, D},
      {"return", D, R},    {"x = typeof", D, R},
      {"x.returns", R, D}, {"_return", R, D},
      {"Return", R, D},    {"\u00e9", R, D},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(detail::nextJSCtx(r.in, r.preceding), r.want);
  }
  // These keywords cannot end an expression, so a slash after them starts a regexp. Appending an
  // "s" makes an ordinary identifier ("in" becomes "ins"), which is a value and gives division;
  // this fails if only the start of the word is matched.
  for (const char* kw : {"break", "case", "continue", "delete", "do", "else", "finally", "in", "instanceof", "return",
                         "throw", "try", "typeof", "void"}) {
    SCOPED_TRACE(kw);
    EXPECT_EQ(detail::nextJSCtx(std::string("x ") + kw, D), R);
    EXPECT_EQ(detail::nextJSCtx(std::string("x ") + kw + "s", R), D);
  }
  // The blank after each operator checks that trailing white space is skipped before the last
  // character is judged. '}' is in the list, so it is taken as the end of a block, not of an
  // object value.
  for (char op : std::string(",<>=*%&|^?!~([:;{}")) {
    SCOPED_TRACE(std::string(1, op));
    EXPECT_EQ(detail::nextJSCtx(std::string("a ") + op + " ", D), R);
  }
}

// Rows worth tracing: "\110000" reads as 0x110000, which is above 0x10FFFF, so five digits give
// U+11000 and the last "0" stays as text. In "\FFFFFF x" the sixth digit likewise becomes text,
// and the blank survives because it no longer directly follows the escape. Only one white-space
// character is swallowed, so "\41\n\nB" keeps a newline. A surrogate such as "\d800" turns into
// U+FFFD, while an invalid byte after a backslash is copied unchanged.
TEST(DecodeCSS, Escapes) {
  struct Row {
    std::string in, want;
  };
  const Row rows[] = {
      {"", ""},
      {"plain", "plain"},
      {"\\41", "A"},
      {"\\41 B", "AB"},
      {"\\41\tB", "AB"},
      {"\\41\nB", "AB"},
      {"\\41\fB", "AB"},
      {"\\41\rB", "AB"},
      {"\\41\r\nB", "AB"},
      {"\\41\n\nB", "A\nB"},
      {"\\41  B", "A B"},
      {"\\000041B", "AB"},  // six digits, then text
      {"\\0000411", "A1"},
      {"\\10FFFF", "\U0010FFFF"},
      {"\\110000",
       "\U00011000"
       "0"},  // too large: five digits are used
      {"\\FFFFFF x",
       "\U000FFFFF"
       "F x"},
      {"\\e9", "\u00e9"},
      {"\\E9", "\u00e9"},
      {"\\d800", "\uFFFD"},
      {"\\0", std::string(1, '\0')},
      {"\\\"", "\""},
      {"\\\\", "\\"},
      {"\\z\\(", "z("},
      {"\\\u00e9x", "\u00e9x"},
      {"\\\xff"
       "x",
       "\xff"
       "x"},
      {"a\\", "a"},
      {"\\", ""},
      {"a\\72 ed\\", "ared"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(decodeCSS(r.in), r.want);
  }
}

// The character before the keyword has to be decoded backwards as a whole code point, so the rows
// place characters of two, three and four bytes there. Looking at the last byte alone could not
// tell U+E000, a name character, from U+FFFE, which is not one.
TEST(EndsWithCSSKeyword, NameCharacterBefore) {
  struct Row {
    std::string in;
    bool want;
  };
  const Row rows[] = {
      {"url", true},
      {"URL", true},
      {"uRl", true},
      {" url", true},
      {"(url", true},
      {":url", true},
      {"ur", false},
      {"", false},
      {"urls", false},
      {"xurl", false},
      {"Xurl", false},
      {"1url", false},
      {"-url", false},
      {"_url", false},
      {"\u00e9url", false},      // U+00E9
      {"\u2028url", false},      // U+2028, in U+0080-U+D7FF
      {"\uE000url", false},      // private use
      {"\U0001F600url", false},  // above U+FFFF
      {"\uFFFEurl", true},       // not a name character
      {"\xffurl", false},        // invalid byte reads as U+FFFD, a name character
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(detail::endsWithCSSKeyword(r.in, "url"), r.want);
  }
}

// The order of the steps decides several rows. Once "data-" has been removed, an "xmlns:" prefix
// no longer gives URL, so "data-xmlns:x" is plain. Only one namespace prefix is cut: "a:b:href"
// leaves "b:href", which is not the name href. The prefix must be exactly "xmlns", so
// "xmlnsx:title" is judged as "title". The substring rules run on the lower-cased name, which lets
// "g:tweetUrl" count as a URL.
TEST(AttrType, NamesAndHeuristics) {
  struct Row {
    std::string name;
    ContentKind want;
  };
  const Row rows[] = {
      {"style", ContentKind::kCSS},
      {"STYLE", ContentKind::kCSS},
      {"srcdoc", ContentKind::kHTML},
      {"href", ContentKind::kURL},
      {"HRef", ContentKind::kURL},
      {"xmlns", ContentKind::kURL},
      {"action", ContentKind::kURL},
      {"type", ContentKind::kUnsafe},
      {"accept-charset", ContentKind::kUnsafe},
      {"http-equiv", ContentKind::kUnsafe},
      {"alt", ContentKind::kPlain},
      {"contenteditable", ContentKind::kPlain},
      {"wrap", ContentKind::kPlain},
      // data-
      {"data-href", ContentKind::kURL},
      {"data-style", ContentKind::kCSS},
      {"data-foo", ContentKind::kPlain},
      {"data-onfoo", ContentKind::kJS},
      {"data-xmlns:x", ContentKind::kPlain},
      // namespaces
      {"xmlns:svg", ContentKind::kURL},
      {"XMLNS:svg", ContentKind::kURL},
      {"xlink:href", ContentKind::kURL},
      {"svg:style", ContentKind::kCSS},
      {"x:onclick", ContentKind::kJS},
      {"xmlnsx:title", ContentKind::kPlain},
      {"a:b:href", ContentKind::kPlain},
      // on*
      {"onclick", ContentKind::kJS},
      {"ONLOAD", ContentKind::kJS},
      {"on", ContentKind::kJS},
      // src, uri, url anywhere
      {"imgsrc", ContentKind::kURL},
      {"srcset", ContentKind::kURL},
      {"data-uri", ContentKind::kURL},
      {"g:tweetUrl", ContentKind::kURL},
      {"myurlx", ContentKind::kURL},
      {"foo", ContentKind::kPlain},
      {"", ContentKind::kPlain},
      // Non-ASCII letters do not fold to ASCII ones (U+212A KELVIN SIGN).
      {"bac\u212Aground", ContentKind::kPlain},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(attrType(r.name), r.want);
  }
}

// A changed count reveals an entry lost or added by accident, which the sampled names above could
// miss. Whoever edits the table on purpose must update this number.
TEST(AttrType, TableHoldsEveryListedName) { EXPECT_EQ(detail::AttrTypeTableSize(), 112u); }

// A '-' or ':' belongs to the name only when a letter or digit follows it, so "x-y " ends at 3 but
// "x-" and "x--y" end at 1. A name must start with a letter: "1b" returns the start index 0,
// meaning no name. The element is looked up from the complete name, so "scripts" is not a script
// element.
TEST(EatTagName, NamesAndElements) {
  struct Row {
    std::string in;
    size_t end;
    Element element;
  };
  const Row rows[] = {
      {"b>", 1, elementNone},      {"script ", 6, elementScript},    {"SCRIPT", 6, elementScript},
      {"Style/", 5, elementStyle}, {"textarea", 8, elementTextarea}, {"tItLe>", 5, elementTitle},
      {"scripts", 7, elementNone}, {"x-y ", 3, elementNone},         {"x:y", 3, elementNone},
      {"x-", 1, elementNone},      {"x--y", 1, elementNone},         {"h1", 2, elementNone},
      {"1b", 0, elementNone},      {"-b", 0, elementNone},           {"", 0, elementNone},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    // Starts from a value other than elementNone, so the rows that expect elementNone, including
    // those without any name, fail if the function leaves the output untouched.
    Element e = elementScript;
    EXPECT_EQ(detail::eatTagName(r.in, 0, &e), r.end);
    EXPECT_EQ(e, r.element);
  }
}

}  // namespace
}  // namespace utils
