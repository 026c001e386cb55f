/*
 * Builds a request signature in layers: the headers that count and the query are put into a
 * canonical text, StringToSign joins them to the verb, digest, type and date, and Sign turns the
 * result into a base64 HMAC-SHA1. Signer and checker must arrive at the same bytes, so header
 * names are lower-cased and both lists are sorted before joining. HttpDate and ParseHttpDate
 * convert the date with the English name tables below, so the text does not depend on the process
 * locale.
 */
#include "platform/sls/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace sls {
namespace {

std::string Hex(const unsigned char* p, size_t n, const char* digits) {
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[p[i] >> 4];
    s[2 * i + 1] = digits[p[i] & 0xF];
  }
  return s;
}

std::string Md5(std::string_view data, const char* digits) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  return Hex(md, n, digits);
}

std::string Base64(const unsigned char* p, size_t n) {
  // EVP_EncodeBlock writes a NUL after the text, hence the extra byte, which the resize drops. A
  // 20-byte SHA-1 result needs 4 * 7 + 1 = 29 bytes here and leaves 28.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string Lower(std::string_view s) {
  std::string r(s);
  // tolower is undefined for negative values, so bytes above 127 go through unsigned char first.
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string ContentMd5(std::string_view body) { return Md5(body, "0123456789ABCDEF"); }

std::string Md5Hex(std::string_view data) { return Md5(data, "0123456789abcdef"); }

std::string HmacSha1Base64(std::string_view secret, std::string_view message) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), md, &n);
  return Base64(md, n);
}

std::string CanonicalHeaders(const HeaderList& headers) {
  std::vector<std::pair<std::string, std::string_view>> signed_headers;
  for (const auto& [name, value] : headers) {
    std::string lower = Lower(name);
    if (lower.starts_with("x-log-") || lower.starts_with("x-acs-")) {
      // The trimmed value is a view into `headers`, which outlives this list.
      signed_headers.emplace_back(std::move(lower), Trim(value));
    }
  }
  // Pairs compare by name and then by value, so a repeated header has one fixed order too.
  std::sort(signed_headers.begin(), signed_headers.end());
  std::string out;
  for (const auto& [name, value] : signed_headers) {
    if (!out.empty()) out.push_back('\n');
    out.append(name).push_back(':');
    out.append(value);
  }
  return out;
}

std::string CanonicalResource(std::string_view path, const HeaderList& query) {
  std::string out(path);
  if (query.empty()) return out;
  HeaderList sorted = query;
  std::sort(sorted.begin(), sorted.end());
  out.push_back('?');
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out.push_back('&');
    out.append(sorted[i].first).push_back('=');
    out.append(sorted[i].second);
  }
  return out;
}

std::string StringToSign(const SignInput& in) {
  std::string s;
  s.append(in.verb).push_back('\n');
  s.append(in.content_md5).push_back('\n');
  s.append(in.content_type).push_back('\n');
  s.append(in.date).push_back('\n');
  // Without signed headers this adds an empty line, which keeps the resource in its place.
  s.append(CanonicalHeaders(in.headers)).push_back('\n');
  s.append(CanonicalResource(in.path, in.query));
  return s;
}

std::string Sign(std::string_view secret, const SignInput& in) { return HmacSha1Base64(secret, StringToSign(in)); }

std::string AuthorizationValue(std::string_view access_key_id, std::string_view signature) {
  std::string v = "LOG ";
  v.append(access_key_id).push_back(':');
  v.append(signature);
  return v;
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool ParseHttpDate(std::string_view text, std::chrono::system_clock::time_point* out) {
  char day[4] = {}, mon[4] = {}, zone[4] = {};
  int mday = 0, year = 0, hh = 0, mm = 0, ss = 0, consumed = 0;
  std::string s(text);
  // The widths of 3 leave room for the NUL in the 4-byte arrays. %n is not counted in the 8
  // results; comparing it with the size refuses trailing text, and the comma at index 3 refuses
  // leading blanks, which sscanf would skip.
  if (std::sscanf(s.c_str(), "%3s, %d %3s %d %d:%d:%d %3s%n", day, &mday, mon, &year, &hh, &mm, &ss, zone, &consumed) !=
          8 ||
      static_cast<size_t>(consumed) != s.size() || std::string_view(zone) != "GMT" || s.size() < 4 || s[3] != ',') {
    return false;
  }
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(mon) == kMonths[i]) month = i;
  }
  // Second 60 is let through as a leap second; timegm carries it into the next minute.
  if (month < 0 || mday < 1 || mday > 31 || hh > 23 || mm > 59 || ss > 60) return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = mday;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  *out = std::chrono::system_clock::from_time_t(timegm(&tm));
  return true;
}

}  // namespace sls
