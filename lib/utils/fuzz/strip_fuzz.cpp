// libFuzzer target: StripTags over the whole input, then the state machine
// walked over the input from the state the first byte names. Checked for
// every input:
//  - nothing crashes;
//  - the stripped text is never longer than the input, and an input without
//    '<' comes back unchanged;
//  - stripping is the same from a second call (no hidden state);
//  - every transition consumes at most the text it was given, and the walk
//    always makes progress: a transition that consumes nothing changes the
//    context, and no more than a few such steps come in a row.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/utils/strip.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "strip_fuzz: %s\n", what);
  std::abort();
}

void Walk(std::string_view s, utils::State start) {
  utils::Context c;
  c.state = start;
  if (start == utils::stateRCDATA) c.element = utils::elementTitle;
  size_t i = 0;
  int idle = 0;
  while (i < s.size()) {
    const utils::detail::Step step = utils::detail::TransitionFor(c.state)(c, s.substr(i));
    if (step.consumed > s.size() - i) Fail("transition consumed more than its text");
    if (step.consumed == 0) {
      if (step.ctx == c) Fail("transition made no progress");
      if (++idle > 8) Fail("too many steps without consuming");
    } else {
      idle = 0;
    }
    if (step.ctx.state == utils::stateError && c.state != utils::stateError && !step.ctx.err) {
      Fail("error state entered without an error");
    }
    c = step.ctx;
    i += step.consumed;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  utils::InitTextTables();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = utils::StripTags(in);
  if (out.size() > in.size()) Fail("output longer than input");
  if (in.find('<') == std::string_view::npos && out != in) Fail("text without '<' changed");
  if (utils::StripTags(in) != out) Fail("second call differs");
  if (size > 0) Walk(in.substr(1), static_cast<utils::State>(data[0] % utils::kStateCount));
  return 0;
}
