// StripTags and htmlEscaper over a realistic ~100 kB HTML page built here
// (head with title, style and script, paragraphs with inline tags, quoted
// attributes with URLs, comments, character references, Chinese and
// accented text), against a plain copy of the same page into a fresh
// std::string. Prints MB/s of each (median of several rounds, input bytes)
// and the two ratios to the copy.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/utils/escape.h"
#include "lib/utils/strip.h"

namespace {

using Clock = std::chrono::steady_clock;

// Eight rounds run for each function, as Median adds one that it throws away. The count is odd, so
// the sorted rates have a true middle one.
constexpr int kRounds = 7;
// A lower bound: Round reads the clock only between batches of 20 calls, so a slow function runs
// past it.
constexpr auto kRoundTime = std::chrono::milliseconds(300);

// Builds the same page on each run: a fixed head, numbered room blocks until the size reaches
// target, then the footer. The size is tested only before a block, so the page ends up longer than
// target by part of a block and the footer.
std::string BuildPage(size_t target) {
  std::string p;
  // The extra 4096 bytes leave room for that overshoot, so the string need not grow while it is
  // filled.
  p.reserve(target + 4096);
  // Style and script hold bare angle brackets, quotes and slashes that are not tags, such as
  // "r.cards < 2", so StripTags meets more than plain markup.
  p += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
       "<title>亲友圈 &amp; 竞技场 &mdash; Club rooms</title>\n"
       "<link rel=\"stylesheet\" href=\"https://static.example.com/css/site.css?v=20200601\">\n"
       "<style type=\"text/css\">\n"
       "body { font-family: \"Helvetica Neue\", Arial, sans-serif; margin: 0; color: #333; }\n"
       ".room > .title { font-weight: bold; background: url('/img/bg.png') no-repeat; }\n"
       "a:hover { color: #c00; } /* links */ p.note:before { content: \"\\2014 \"; }\n"
       "</style>\n<script type=\"text/javascript\">\n"
       "var rooms = [], total = 0;\n"
       "function add(r) { if (r.cards < 2 && r.kind != \"arena\") { rooms.push(r); total += r.cards / 2; } }\n"
       "document.addEventListener('DOMContentLoaded', function () { var re = /room-(\\d+)/; "
       "for (var i = 0; i < 10; i++) { add({id: i, cards: i % 3, kind: i > 5 ? 'club' : \"arena\"}); } });\n"
       "</script>\n</head>\n<body class=\"page club\">\n<!-- header -->\n"
       "<div id=\"top\"><a href=\"/\" title='Home &#39;page&#39;'>首页</a> | <a "
       "href=\"/clubs?sort=new&amp;page=1\">Clubs</a></div>\n";
  int i = 0;
  while (p.size() < target) {
    ++i;
    const std::string n = std::to_string(i);
    p += "<div class=\"room\" data-room-id=\"" + n + "\">\n";
    p += "<h2 class=\"title\">Room " + n + " &ndash; 亲友圈房间 " + n + "</h2>\n";
    p += "<p>The club <b>Caf&eacute; Réunion</b> opened room <i>#" + n +
         "</i> with four players; each paid <strong>2 cards</strong> &lt;pre-authorised&gt;. "
         "Scores were 12 &gt; 8 &gt; 5 &gt; 3, and the host said \"well played\" — 玩家们都很开心。</p>\n";
    p += "<p class=\"note\">See <a href=\"https://www.example.com/club/" + n +
         "/rooms?from=list&amp;utm_source=page#details\" target=\"_blank\" rel=\"noopener\">the details</a> "
         "or <a href='/help/cards.html' title=\"How room cards work\">how cards work</a>.<br/>\n"
         "Dissolved by the manager: <em>no</em>; refunds: 0. Zürich, Kraków, São Paulo, 東京.</p>\n";
    p += "<!-- room " + n + " end -->\n<ul><li>Game 1 &middot; 8 rounds</li><li>Game 2 &middot; 16 rounds</li></ul>\n";
    p += "<img src=\"/img/avatar/" + n + ".png\" alt=\"avatar " + n + "\" width=\"48\" height=\"48\">\n</div>\n";
  }
  p += "<footer><p>&copy; 2020 The club service. 版权所有。</p></footer>\n</body>\n</html>\n";
  return p;
}

// MB/s (input bytes) of `fn` over one round of about kRoundTime.
template <class Fn>
double Round(const std::string& page, Fn&& fn, size_t& sink) {
  const auto start = Clock::now();
  const auto end = start + kRoundTime;
  long runs = 0;
  Clock::time_point now;
  do {
    // One clock reading per 20 calls keeps the cost of the clock out of the rate. Adding each
    // result to sink gives the calls a visible effect, so the compiler cannot drop them.
    for (int k = 0; k < 20; ++k) sink += fn(page);
    runs += 20;
    now = Clock::now();
  } while (now < end);
  // Uses the time really taken, not kRoundTime, since the last batch ends after the deadline.
  const double seconds = std::chrono::duration<double>(now - start).count();
  // MB here means 10^6 bytes. For example, 3000 runs over 102400 bytes in 0.3 s give 1024 MB/s.
  return static_cast<double>(runs) * static_cast<double>(page.size()) / seconds / 1e6;
}

template <class Fn>
double Median(const std::string& page, Fn&& fn, size_t& sink) {
  Round(page, fn, sink);  // warm-up
  std::vector<double> rates;
  for (int r = 0; r < kRounds; ++r) rates.push_back(Round(page, fn, sink));
  std::sort(rates.begin(), rates.end());
  // With seven sorted rates this is index 3, so one round disturbed by other work does not move
  // the result much.
  return rates[rates.size() / 2];
}

}  // namespace

int main() {
  utils::InitTextTables();
  const std::string page = BuildPage(100 * 1024);
  // Shared by the three measurements and read by the return statement, which keeps the measured
  // work alive.
  size_t sink = 0;

  const std::string stripped = utils::StripTags(page);
  // Built once, outside the timed lambda, so wrapping the page in a Value is not counted as
  // escaping time.
  const std::vector<utils::Value> arg{page};
  const std::string escaped = utils::htmlEscaper(arg);

  const double copy = Median(
      page,
      [](const std::string& s) {
        std::string c(s.data(), s.size());  // one allocation and a memcpy
        // Reading a byte from the middle makes the copied contents matter, not just the length.
        return static_cast<size_t>(static_cast<unsigned char>(c[c.size() / 2])) + c.size();
      },
      sink);
  const double strip = Median(
      page, [](const std::string& s) { return utils::StripTags(s).size(); }, sink);
  // The lambda ignores the page it is handed, because arg already holds the same text; the rate is
  // still counted in page bytes.
  const double html = Median(
      page, [&arg](const std::string&) { return utils::htmlEscaper(arg).size(); }, sink);

  std::printf("page_bytes %zu, stripped %zu, escaped %zu\n", page.size(), stripped.size(), escaped.size());
  std::printf("copy_mb_per_s %.0f\n", copy);
  std::printf("striptags_mb_per_s %.0f\n", strip);
  std::printf("htmlescaper_mb_per_s %.0f\n", html);
  // A ratio of 1 means as fast as copying; 0.1 means ten times slower.
  std::printf("ratio: striptags_vs_copy %.3f\n", strip / copy);
  std::printf("ratio: htmlescaper_vs_copy %.3f\n", html / copy);
  // Exits with 0 when sink is non-zero, as it is after any run whose sizes were added up.
  return sink == 0;
}
