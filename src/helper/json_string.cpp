#include "helper/json_string.h"

#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace helper {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether rules write the ASCII byte c as it is.
template <JsonStringRules rules>
constexpr bool Plain(unsigned char c) {
  if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  if (rules == JsonStringRules::kLogRecord && c == 0x7F) return false;
  if (rules == JsonStringRules::kLogValue && (c == '<' || c == '>' || c == '&')) return false;
  return true;
}

// The length of the run of plain bytes at p[i] of n, sixteen or eight at a
// time while a block holds none of the others; each test says exactly
// whether a block has one.
template <JsonStringRules rules>
size_t PlainRun(const char* p, size_t i, size_t n) {
  const size_t begin = i;
  // Text dense with escapes and multibyte characters has many runs of none.
  if (i < n && !Plain<rules>(static_cast<unsigned char>(p[i]))) return 0;
#ifdef __SSE2__
  // As signed bytes, those below 0x20 and those above 0x7F are both less
  // than 0x20.
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i other = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                              _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    if constexpr (rules == JsonStringRules::kLogRecord) {
      other = _mm_or_si128(other, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
    }
    if constexpr (rules == JsonStringRules::kLogValue) {
      other =
          _mm_or_si128(other, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
    }
    const int mask = _mm_movemask_epi8(other);
    if (mask != 0) {
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask))) - begin;
    }
    i += 16;
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  auto has = [&](uint64_t w, unsigned char c) { return has_zero(w ^ (kOnes * c)); };
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    uint64_t other = (w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) | has(w, '"') | has(w, '\\');
    if constexpr (rules == JsonStringRules::kLogRecord) other |= has(w, 0x7F);
    if constexpr (rules == JsonStringRules::kLogValue)
      other |= has(w, '<') | has(w, '>') | has(w, '&');
    if (other != 0) break;
    i += 8;
  }
  while (i < n && Plain<rules>(static_cast<unsigned char>(p[i]))) ++i;
  return i - begin;
}

// Encoded text is gathered here and goes to the caller's string a block at
// a time: appending each escape on its own would cost more than making it.
class Sink {
 public:
  explicit Sink(std::string* out) : out_(out) {}
  ~Sink() { Flush(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for n more bytes (n <= kSize / 2).
  char* Room(size_t n) {
    if (kSize - fill_ < n) Flush();
    return buf_ + fill_;
  }
  void Took(size_t n) { fill_ += n; }
  void Put(const char* p, size_t n) {
    if (n > kSize / 2) {
      Flush();
      out_->append(p, n);
      return;
    }
    std::memcpy(Room(n), p, n);
    fill_ += n;
  }
  void Flush() {
    out_->append(buf_, fill_);
    fill_ = 0;
  }

 private:
  static constexpr size_t kSize = 2048;
  std::string* out_;
  char buf_[kSize];
  size_t fill_ = 0;
};

void PutByteEscape(unsigned char c, Sink& sink) {
  char* p = sink.Room(6);
  p[0] = '\\';
  p[1] = 'u';
  p[2] = '0';
  p[3] = '0';
  p[4] = kHex[c >> 4];
  p[5] = kHex[c & 0xF];
  sink.Took(6);
}

// An ASCII byte that the rules do not write as it is.
template <JsonStringRules rules>
void PutEscape(unsigned char c, Sink& sink) {
  char second = 0;
  switch (c) {
    case '"':
      second = '"';
      break;
    case '\\':
      second = '\\';
      break;
    case '\t':
      second = 't';
      break;
    case '\n':
      second = 'n';
      break;
    case '\r':
      second = 'r';
      break;
    case '\b':
      if (rules != JsonStringRules::kLogValue) second = 'b';
      break;
    case '\f':
      if (rules != JsonStringRules::kLogValue) second = 'f';
      break;
    default:
      break;
  }
  if (second == 0) return PutByteEscape(c, sink);
  char* p = sink.Room(2);
  p[0] = '\\';
  p[1] = second;
  sink.Took(2);
}

// The length of the stretch at s[i] (a byte that begins no whole sequence)
// that one U+FFFD replaces under the library's rules: the lead byte with the
// continuation bytes that could still have followed it.
size_t InvalidStretch(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) len = 2;
  if (lead >= 0xE0 && lead <= 0xEF) len = 3;
  if (lead >= 0xF0 && lead <= 0xF4) len = 4;
  if (lead == 0xE0) lo = 0xA0;
  if (lead == 0xED) hi = 0x9F;
  if (lead == 0xF0) lo = 0x90;
  if (lead == 0xF4) hi = 0x8F;
  size_t k = 1;
  while (k < len && i + k < s.size()) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < lo || c > hi) break;
    lo = 0x80;
    hi = 0xBF;
    ++k;
  }
  return k;
}

// Encodes text from i on, and stops before a plain run of min_run bytes or
// more: returns where, with the run's length in *stop_run (0 at the end).
template <JsonStringRules rules>
size_t AppendBody(std::string_view text, std::string* out, size_t i = 0,
                  size_t min_run = std::string_view::npos, size_t* stop_run = nullptr) {
  const char* p = text.data();
  const size_t n = text.size();
  Sink sink(out);
  if (stop_run != nullptr) *stop_run = 0;
  while (i < n) {
    const size_t run = PlainRun<rules>(p, i, n);
    if (run >= min_run) {
      *stop_run = run;
      return i;
    }
    sink.Put(p + i, run);
    i += run;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      PutEscape<rules>(c, sink);
      ++i;
      continue;
    }
    if (const size_t len = Utf8Length(text, i)) {
      // U+2028 and U+2029 end lines in some JavaScript readers.
      if (rules == JsonStringRules::kLogValue && len == 3 && c == 0xE2 &&
          static_cast<unsigned char>(p[i + 1]) == 0x80 &&
          (p[i + 2] == '\xA8' || p[i + 2] == '\xA9')) {
        sink.Put(p[i + 2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
      } else {
        sink.Put(p + i, len);
      }
      i += len;
      continue;
    }
    if constexpr (rules == JsonStringRules::kCast) {
      sink.Put("\xEF\xBF\xBD", 3);
      i += InvalidStretch(text, i);
    } else {
      sink.Put("\\ufffd", 6);
      ++i;
    }
  }
  return n;
}

}  // namespace

size_t Utf8Length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && byte(k) >= lo && byte(k) <= hi;
  };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
  if (b == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  if (b >= 0xE1 && b <= 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (b == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

void AppendJsonStringBody(std::string_view text, JsonStringRules rules, std::string* out) {
  switch (rules) {
    case JsonStringRules::kLogRecord:
      (void)AppendBody<JsonStringRules::kLogRecord>(text, out);
      return;
    case JsonStringRules::kLogValue:
      (void)AppendBody<JsonStringRules::kLogValue>(text, out);
      return;
    case JsonStringRules::kCast:
      (void)AppendBody<JsonStringRules::kCast>(text, out);
      return;
  }
}

void AppendJsonString(std::string_view text, JsonStringRules rules, std::string* out) {
  out->push_back('"');
  AppendJsonStringBody(text, rules, out);
  out->push_back('"');
}

size_t AppendJsonStringBodyUntilRun(std::string_view text, size_t from, size_t min_run,
                                    JsonStringRules rules, std::string* out, size_t* run) {
  switch (rules) {
    case JsonStringRules::kLogRecord:
      return AppendBody<JsonStringRules::kLogRecord>(text, out, from, min_run, run);
    case JsonStringRules::kLogValue:
      return AppendBody<JsonStringRules::kLogValue>(text, out, from, min_run, run);
    case JsonStringRules::kCast:
      return AppendBody<JsonStringRules::kCast>(text, out, from, min_run, run);
  }
  *run = 0;
  return text.size();
}

}  // namespace helper
