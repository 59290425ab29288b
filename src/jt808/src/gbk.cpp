#include "jt808/gbk.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace jt808 {
namespace {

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

}  // namespace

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

common::Bytes Utf8ToGbk(std::string_view utf8) {
  common::Bytes out;
  AppendUtf8AsGbk(utf8, out);
  return out;
}

}  // namespace jt808
