// libFuzzer target: every escaper of the function table over the input. The
// first byte picks the argument form: plain text, one of the six typed texts,
// or several values (text, number, text split at the middle). Checked for
// every input:
//  - nothing crashes;
//  - each output is no longer than its replacement table allows for the
//    text given (n bytes): HTML tables 5n, no-space tables 8n, CSS 4n, JS
//    strings and regexps 4n, JSON 6n + 2, URLs 3n, filters max(n, 9);
//  - escaped output holds none of the characters the table replaces (URL
//    escaping gives only unreserved characters and %xx, HTML escaping no
//    quotes or angle brackets, script values no '<', '>' or line separator).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/escape.h"

namespace {

// abort() raises the signal that libFuzzer reports as a crash, so the input that broke a check is
// kept; the name in the message tells which escaper failed on it.
[[noreturn]] void Fail(const std::string& name, const char* what) {
  std::fprintf(stderr, "escape_fuzz: %s: %s\n", name.c_str(), what);
  std::abort();
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
bool IsHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsLowerHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool HasAny(std::string_view s, std::string_view set) { return s.find_first_of(set) != std::string_view::npos; }

// In the strict form only unreserved characters and %xx with lower-case digits pass. With
// `normalised` set, digits of either case and the reserved punctuation listed below pass too.
void CheckUrl(const std::string& name, std::string_view out, bool normalised) {
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = out[i];
    if (IsUnreserved(c)) continue;
    if (c == '%') {
      // Both digits must exist before they are read: "%4" has size 2, and 0 + 2 >= 2 fails here,
      // while "%41" goes on to the digit test.
      if (i + 2 >= out.size()) Fail(name, "cut %xx");
      if (normalised ? !(IsHex(out[i + 1]) && IsHex(out[i + 2]))
                     : !(IsLowerHex(out[i + 1]) && IsLowerHex(out[i + 2]))) {
        Fail(name, "bad %xx");
      }
      // Moves to the second digit; the loop's own increment then steps past it.
      i += 2;
      continue;
    }
    if (normalised && std::string_view("!#$&*+,/:;=?@[]").find(static_cast<char>(c)) != std::string_view::npos)
      continue;
    Fail(name, "character outside the URL set");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  utils::InitTextTables();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no byte to pick a form, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Remainders 0 to 6 give one argument and 7 gives several, so a first byte of 10 selects form 2,
  // the HTML type.
  const int form = data[0] % 8;
  std::vector<utils::Value> args;
  // The kind stringify must report. Plain text and the several-value form leave it at kPlain.
  utils::ContentKind kind = utils::ContentKind::kPlain;
  switch (form) {
    case 0: args.emplace_back(text); break;
    case 1:
      args.emplace_back(utils::CSS(text));
      kind = utils::ContentKind::kCSS;
      break;
    case 2:
      args.emplace_back(utils::HTML(text));
      kind = utils::ContentKind::kHTML;
      break;
    case 3:
      args.emplace_back(utils::HTMLAttr(text));
      kind = utils::ContentKind::kHTMLAttr;
      break;
    case 4:
      args.emplace_back(utils::JS(text));
      kind = utils::ContentKind::kJS;
      break;
    case 5:
      args.emplace_back(utils::JSStr(text));
      kind = utils::ContentKind::kJSStr;
      break;
    case 6:
      args.emplace_back(utils::URL(text));
      kind = utils::ContentKind::kURL;
      break;
    default:
      // For a text of "abcde" (size 6) the arguments are "ab", -94 and "cde". The cast comes
      // before the subtraction, so small sizes give negative numbers instead of wrapping.
      args.emplace_back(text.substr(0, text.size() / 2));
      args.emplace_back(static_cast<int64_t>(size) - 100);
      args.emplace_back(text.substr(text.size() / 2));
  }
  const utils::Stringified st = utils::stringify(args);
  if (st.kind != kind) Fail("stringify", "wrong kind");
  // The bounds use the joined text, not the input, because the several-value form adds the digits
  // of its number.
  const size_t n = st.text().size();
  if (form < 7 && n != text.size()) Fail("stringify", "text changed");

  for (const auto& [name, fn] : utils::EscaperFuncs()) {
    const std::string out = fn(args);
    // substr throws if a name is shorter than the prefix, so a table entry without the prefix can
    // end the run here.
    const std::string_view word = std::string_view(name).substr(utils::kEscaperPrefix.size());
    size_t bound = 0;
    if (word == "htmlescaper" || word == "rcdataescaper" || word == "attrescaper") {
      bound = 5 * n;
    } else if (word == "nospaceescaper") {
      bound = 8 * n;
    } else if (word == "cssescaper" || word == "jsstrescaper") {
      bound = 4 * n;
    } else if (word == "jsregexpescaper") {
      // The floor of 4 applies to empty text, for which the output may still hold up to four
      // bytes.
      bound = std::max<size_t>(4 * n, 4);
    } else if (word == "jsvalescaper") {
      bound = 6 * n + 2;
    } else if (word == "urlescaper" || word == "urlnormalizer") {
      bound = 3 * n;
    } else if (word == "commentescaper") {
      // A bound of zero demands empty output whatever the arguments are.
      bound = 0;
    } else {  // the filters
      // The floor of 9 leaves room for a fixed replacement such as the eight bytes of "ZgotmplZ"
      // when the value itself is shorter. An escaper not named above also ends up here.
      bound = std::max<size_t>(n, 9);
    }
    if (out.size() > bound) Fail(name, "output longer than its table allows");

    if (word == "urlescaper") CheckUrl(name, out, kind == utils::ContentKind::kURL);
    if (word == "urlnormalizer") CheckUrl(name, out, true);
    // The explicit length keeps the leading NUL in the set; built from the bare literal, the view
    // would stop at it and be empty. Text typed as HTML is exempt here but not in the attribute
    // and RCDATA check below.
    if (word == "htmlescaper" && kind != utils::ContentKind::kHTML && HasAny(out, std::string_view("\0\"'+<>", 6))) {
      Fail(name, "unescaped HTML character");
    }
    if ((word == "attrescaper" || word == "rcdataescaper") && HasAny(out, std::string_view("\0\"'+<>", 6))) {
      Fail(name, "unescaped HTML character");
    }
    if (word == "nospaceescaper" && HasAny(out, std::string_view("\0\t\n\v\f\r \"'+<=>`", 15))) {
      Fail(name, "unescaped no-space character");
    }
    if (word == "cssescaper" && HasAny(out, std::string_view("\0\t\n\f\r\"&'()+/:;<>{}", 18))) {
      Fail(name, "unescaped CSS character");
    }
    if ((word == "jsstrescaper" || word == "jsregexpescaper") &&
        (HasAny(out, std::string_view("\0\t\n\v\f\r\"&'+<>", 12)) || out.find("\u2028") != std::string::npos ||
         out.find("\u2029") != std::string::npos)) {
      Fail(name, "unescaped JS character");
    }
    if (word == "jsvalescaper" && kind != utils::ContentKind::kJS && kind != utils::ContentKind::kJSStr &&
        (HasAny(out, "<>") || out.find("\u2028") != std::string::npos)) {
      Fail(name, "unescaped script value");
    }
    // "ZgotmplZ" is let through before the loop because its capitals would fail the [a-z0-9] test.
    if (word == "htmlnamefilter" && kind != utils::ContentKind::kHTMLAttr && out != "ZgotmplZ") {
      for (unsigned char c : out) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) Fail(name, "name outside [a-z0-9]");
      }
    }
    if (word == "cssvaluefilter" && kind != utils::ContentKind::kCSS && out != "ZgotmplZ" &&
        HasAny(out, std::string_view("\0\"'()/;@[\\]`{}", 14))) {
      Fail(name, "filtered CSS value holds a forbidden character");
    }
  }
  return 0;
}
