#include "jt808/gbk.h"

#include <algorithm>

#if defined(_WIN32)
#include <windows.h>

#include <string>
#else
#include <iconv.h>

#include <cerrno>
#endif

namespace jt808 {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool IsAscii(std::span<const std::uint8_t> b) {
  for (std::uint8_t c : b) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Length of the UTF-8 sequence at `p` when it is well formed, else 1 (the one bad byte).
std::size_t Utf8SequenceLength(const char* p, std::size_t left) {
  auto lead = static_cast<std::uint8_t>(p[0]);
  std::size_t n = 1;
  if (lead >= 0xF0 && lead <= 0xF4)
    n = 4;
  else if (lead >= 0xE0 && lead <= 0xEF)
    n = 3;
  else if (lead >= 0xC2 && lead <= 0xDF)
    n = 2;
  if (n > left) return 1;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<std::uint8_t>(p[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

#if defined(_WIN32)

// Windows has no iconv: the text goes through code page 936, Windows' GBK.
// Dumping every one- and two-byte code and every character of the BMP both
// ways, the code page and glibc's GBK agree on all of them (0x80 and U+20AC,
// 0xA1A4 and U+00B7, 0xA1AA and U+2014, ...) except for these:
// - the user-defined areas AAA1-AFFE, F8A1-FEFE and A140-A7A0, and the codes
//   GBK left free (A2AB-A2B0, A6D9-A6DF, A8BC, A8BF, A989-A995, D7FA-D7FE,
//   FE50-FEA0, ...), 2149 codes in all: the code page reads them as the
//   private-use characters U+E000-U+E864 and writes those back; glibc has no
//   character for either;
// - U+F8F5, which the code page writes as the single byte 0xFF; glibc cannot
//   write it, and neither reads 0xFF.
// glibc's reading wins, so that a text means the same on both systems:
// private-use characters are neither read nor written here.
constexpr UINT kGbkCodePage = 936;

bool IsLeadByte(std::uint8_t b) { return b >= 0x81 && b <= 0xFE; }
bool IsTrailByte(std::uint8_t b) { return b >= 0x40 && b <= 0xFE && b != 0x7F; }
bool IsPrivateUse(std::uint32_t c) { return c >= 0xE000 && c <= 0xF8FF; }

void AppendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The character of the two-byte code at `p`, or 0 when GBK has none there.
wchar_t ReadPair(const std::uint8_t* p) {
  wchar_t c = 0;
  const auto* bytes = reinterpret_cast<const char*>(p);
  const int read = MultiByteToWideChar(kGbkCodePage, MB_ERR_INVALID_CHARS, bytes, 2, &c, 1);
  return read == 1 && !IsPrivateUse(c) ? c : 0;
}

// The code point of the `n` bytes at `p` (n from Utf8SequenceLength), or -1
// when they are not UTF-8 that glibc reads: a lone byte, an overlong form, a
// surrogate. Four bytes give no character of GBK, valid or not.
long DecodeUtf8(const char* p, std::size_t n) {
  auto b = [p](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[i])); };
  if (n == 2) return static_cast<long>(((b(0) & 0x1F) << 6) | (b(1) & 0x3F));
  if (n == 3) {
    if ((b(0) == 0xE0 && b(1) < 0xA0) || (b(0) == 0xED && b(1) >= 0xA0)) return -1;
    return static_cast<long>(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
  }
  return -1;
}

#else

// One converter per direction and thread: opening a converter is far dearer
// than a conversion, and an iconv_t must not be shared between threads.
class Converter final {
 public:
  Converter(const char* to, const char* from) : to_(to), from_(from), cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // A converter that could not be opened is tried again at its next use, so a
  // moment without descriptors does not spoil the thread's text for good.
  bool Usable() {
    if (!ok()) cd_ = iconv_open(to_, from_);
    return ok();
  }
  iconv_t get() const { return cd_; }
  void Reset() const { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

 private:
  const char* to_;
  const char* from_;
  iconv_t cd_;
};

// Opened when the program starts and never closed. glibc loads the GBK module
// at the first open and may unload it after the last close, and loading it
// takes file descriptors: with this one held, an I/O thread can open its own
// converters even when the process has run out of descriptors.
[[maybe_unused]] const Converter* const kModuleAnchor = new Converter("UTF-8", "GBK");

Converter& FromGbk() {
  thread_local Converter c("UTF-8", "GBK");
  return c;
}
Converter& ToGbk() {
  thread_local Converter c("GBK", "UTF-8");
  return c;
}

#endif  // _WIN32

}  // namespace

#if defined(_WIN32)

std::string GbkToUtf8(std::span<const std::uint8_t> gbk) {
  std::string out;
  if (IsAscii(gbk)) {
    out.assign(reinterpret_cast<const char*>(gbk.data()), gbk.size());
    return out;
  }
  out.reserve(gbk.size() * 3 / 2 + 4);
  std::wstring wide;
  const std::size_t n = gbk.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = gbk[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (b == 0x80) {
      out += "\xE2\x82\xAC";  // a lone 0x80 is the euro sign
      ++i;
    } else if (!IsLeadByte(b)) {
      out += kReplacement;
      ++i;
    } else if (i + 1 == n) {
      out += kReplacement;  // a character cut off by the end
      break;
    } else {
      // The run of two-byte codes from here, read in one call; a code GBK has
      // no character for gives U+FFFD for its first byte, and reading goes on
      // at its second byte, as with iconv.
      std::size_t end = i;
      while (end + 1 < n && IsLeadByte(gbk[end]) && IsTrailByte(gbk[end + 1])) end += 2;
      const std::size_t pairs = (end - i) / 2;
      wide.resize(pairs);
      std::size_t good = 0;
      if (pairs > 0 &&
          MultiByteToWideChar(kGbkCodePage, MB_ERR_INVALID_CHARS,
                              reinterpret_cast<const char*>(gbk.data() + i), static_cast<int>(end - i),
                              wide.data(), static_cast<int>(pairs)) == static_cast<int>(pairs)) {
        while (good < pairs && !IsPrivateUse(wide[good])) ++good;
      } else {
        while (good < pairs && (wide[good] = ReadPair(gbk.data() + i + 2 * good)) != 0) ++good;
      }
      for (std::size_t k = 0; k < good; ++k) AppendUtf8(out, static_cast<std::uint32_t>(wide[k]));
      i += 2 * good;
      if (good < pairs || pairs == 0) {
        out += kReplacement;
        ++i;
      }
    }
  }
  return out;
}

void AppendUtf8AsGbk(std::string_view utf8, common::Bytes& out) {
  auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size());
  if (IsAscii(bytes)) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return;
  }
  // Characters are gathered into runs, each written in one call; the code
  // page writes "?" for a character it has no code for.
  std::wstring run;
  auto flush = [&run, &out] {
    if (run.empty()) return;
    const int size = static_cast<int>(run.size());
    const int need =
        WideCharToMultiByte(kGbkCodePage, WC_NO_BEST_FIT_CHARS, run.data(), size, nullptr, 0, "?", nullptr);
    const std::size_t base = out.size();
    out.resize(base + static_cast<std::size_t>(std::max(need, 0)));
    const int wrote = WideCharToMultiByte(kGbkCodePage, WC_NO_BEST_FIT_CHARS, run.data(), size,
                                          reinterpret_cast<char*>(out.data() + base), need, "?", nullptr);
    out.resize(base + static_cast<std::size_t>(std::max(wrote, 0)));
    run.clear();
  };
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto c = static_cast<std::uint8_t>(utf8[i]);
    if (c < 0x80) {
      flush();
      out.push_back(c);
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(utf8.data() + i, utf8.size() - i);
    const long code = DecodeUtf8(utf8.data() + i, n);
    i += n;
    // Invalid UTF-8, and a character GBK has no code for: one "?" for the whole sequence.
    if (code < 0 || IsPrivateUse(static_cast<std::uint32_t>(code))) {
      flush();
      out.push_back('?');
      continue;
    }
    run.push_back(static_cast<wchar_t>(code));
  }
  flush();
}

#else

std::string GbkToUtf8(std::span<const std::uint8_t> gbk) {
  std::string out;
  if (IsAscii(gbk)) {
    out.assign(reinterpret_cast<const char*>(gbk.data()), gbk.size());
    return out;
  }
  Converter& conv = FromGbk();
  if (!conv.Usable()) {
    // Without a converter every non-ASCII byte is unreadable.
    for (std::uint8_t c : gbk) {
      if (c < 0x80)
        out.push_back(static_cast<char>(c));
      else
        out += kReplacement;
    }
    return out;
  }
  conv.Reset();
  out.resize(gbk.size() * 2 + 4);  // a GBK character of 2 bytes is at most 3 in UTF-8 (4 for rare ones)
  char* in = const_cast<char*>(reinterpret_cast<const char*>(gbk.data()));
  std::size_t inLeft = gbk.size();
  std::size_t used = 0;
  while (inLeft > 0) {
    if (out.size() - used < 8) out.resize(out.size() * 2);
    char* dst = out.data() + used;
    std::size_t outLeft = out.size() - used;
    std::size_t r = iconv(conv.get(), &in, &inLeft, &dst, &outLeft);
    used = out.size() - outLeft;
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // EILSEQ: an invalid sequence; EINVAL: a character cut off by the end.
    out.resize(std::max(out.size(), used + 3 + inLeft * 2 + 4));
    out.replace(used, 3, kReplacement, 3);
    used += 3;
    if (errno == EINVAL) break;
    ++in;
    --inLeft;
    conv.Reset();
  }
  out.resize(used);
  return out;
}

void AppendUtf8AsGbk(std::string_view utf8, common::Bytes& out) {
  auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size());
  if (IsAscii(bytes)) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return;
  }
  Converter& conv = ToGbk();
  const bool usable = conv.Usable();
  std::size_t base = out.size();
  out.resize(base + utf8.size() + 4);  // GBK never needs more bytes than UTF-8 for the same text
  char* in = const_cast<char*>(utf8.data());
  std::size_t inLeft = utf8.size();
  std::size_t used = base;
  if (usable) conv.Reset();
  while (inLeft > 0) {
    if (!usable) {
      std::uint8_t c = static_cast<std::uint8_t>(*in);
      std::size_t n = Utf8SequenceLength(in, inLeft);
      out[used++] = c < 0x80 ? c : '?';
      in += n;
      inLeft -= n;
      continue;
    }
    char* dst = reinterpret_cast<char*>(out.data()) + used;
    std::size_t outLeft = out.size() - used;
    std::size_t r = iconv(conv.get(), &in, &inLeft, &dst, &outLeft);
    used = out.size() - outLeft;
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() + inLeft + 8);
      continue;
    }
    // An unrepresentable character or invalid UTF-8: one "?" for the whole sequence.
    if (out.size() - used < 1) out.resize(out.size() + 8);
    out[used++] = '?';
    std::size_t n = Utf8SequenceLength(in, inLeft);
    in += n;
    inLeft -= n;
    conv.Reset();
  }
  out.resize(used);
}

#endif  // _WIN32

common::Bytes Utf8ToGbk(std::string_view utf8) {
  common::Bytes out;
  AppendUtf8AsGbk(utf8, out);
  return out;
}

}  // namespace jt808
