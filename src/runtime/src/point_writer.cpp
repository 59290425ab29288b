#include "runtime/point_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

#include "common/json_writer.h"
#include "logging/logger.h"
#include "runtime/config.h"
#include "runtime/convert.h"
#include "runtime/decimal.h"

namespace runtime {
namespace {

// Which key of "fields" an entry fills, next to the tag ID.
enum class Suffix : std::uint8_t { kNone, kInvalid, kInvalidType };

std::string_view SuffixText(Suffix s) {
  switch (s) {
    case Suffix::kInvalid:
      return "__invalid";
    case Suffix::kInvalidType:
      return "__invalid__type";
    default:
      return {};
  }
}

// One entry of the "fields" object. The key is the tag ID (borrowed from the
// point) plus a suffix, so that building entries copies no key text.
struct Entry {
  Entry(std::string_view id_, Suffix suffix_, double number_) : id(id_), suffix(suffix_), number(number_) {
    SetPrefix();
  }
  Entry(std::string_view id_, Suffix suffix_, std::string text_)
      : id(id_), suffix(suffix_), is_text(true), text(std::move(text_)) {
    SetPrefix();
  }

  std::string_view id;
  Suffix suffix = Suffix::kNone;
  bool is_text = false;
  double number = 0;
  std::string text;
  // The first eight bytes of the key, big-endian and zero-padded: most keys
  // are ordered by this number alone.
  std::uint64_t prefix = 0;

 private:
  void SetPrefix() {
    std::string_view sfx = SuffixText(suffix);
    for (std::size_t i = 0; i < 8; ++i) {
      unsigned char c = 0;
      if (i < id.size()) {
        c = static_cast<unsigned char>(id[i]);
      } else if (i - id.size() < sfx.size()) {
        c = static_cast<unsigned char>(sfx[i - id.size()]);
      }
      prefix = (prefix << 8) | c;
    }
  }
};

// Byte order of id+suffix texts, without building them.
int CompareKeys(const Entry& a, const Entry& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
  std::size_t n = std::min(a.id.size(), b.id.size());
  if (n > 0) {
    if (int r = std::memcmp(a.id.data(), b.id.data(), n); r != 0) return r;
  }
  if (a.id.size() == b.id.size()) {
    return static_cast<int>(a.suffix) - static_cast<int>(b.suffix);  // "" < "__invalid" < "__invalid__type"
  }
  std::string_view as = SuffixText(a.suffix), bs = SuffixText(b.suffix);
  std::size_t la = a.id.size() + as.size(), lb = b.id.size() + bs.size();
  auto at = [](const Entry& e, std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(i < e.id.size() ? e.id[i] : s[i - e.id.size()]);
  };
  for (std::size_t i = n, m = std::min(la, lb); i < m; ++i) {
    unsigned char ca = at(a, as, i), cb = at(b, bs, i);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

// A tag ID made only of white space (ASCII or the Unicode space characters) is empty.
bool IsBlank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
      continue;
    }
    if (c < 0x80) return false;
    std::string_view rest = s.substr(i);
    static constexpr std::string_view kSpaces[] = {
        "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
        "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
    bool matched = false;
    for (std::string_view sp : kSpaces) {
      if (rest.starts_with(sp)) {
        i += sp.size();
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

// The "%f" text of the invalid floats that reach the log: NaN, +Inf, -Inf.
std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:f}", v);
}

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool HasSettings(const Tag& tag) { return tag.TagValue || tag.Fixed || tag.Mod || tag.Range; }

// State of one Build call: the resolved table, the entries and the logger
// that is only made when something is logged.
class Conversion {
 public:
  Conversion(const common::Context& ctx, const std::string& table, const std::string& device,
             PreviousValues& previous)
      : ctx_(ctx), table_(table), device_(device), previous_(previous) {}

  void Add(const Field& f) {
    const auto& value = f.Value.variant();
    if (std::holds_alternative<std::monostate>(value) ||
        (std::holds_alternative<nlohmann::json>(value) && std::get<nlohmann::json>(value).is_null())) {
      Log().Warnf("存数据点: 表={},设备={}. 设备数据点值为空", table_, device_);
      return;
    }
    if (IsBlank(f.Tag.ID)) {
      Log().Errorf("存数据点: 表={},设备={}. 设备数据点标识为空", table_, device_);
      return;
    }
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            AddPlain(f);
          } else if constexpr (std::is_integral_v<T>) {
            if (!HasSettings(f.Tag)) {
              AddNumber(f.Tag.ID, Suffix::kNone,
                        static_cast<double>(v));  // nearest float64, as the decimal gives
            } else if constexpr (std::is_signed_v<T>) {
              AddDecimal(f.Tag, Decimal::FromInt(v));
            } else {
              AddDecimal(f.Tag, Decimal::FromUint(v));
            }
          } else if constexpr (std::is_same_v<T, float>) {
            if (!std::isfinite(v)) return Invalid(f.Tag.ID, v);
            Decimal d = Decimal::FromFloat32(v);
            if (!HasSettings(f.Tag)) {
              AddNumber(f.Tag.ID, Suffix::kNone, d.ToFloat64());
            } else {
              AddDecimal(f.Tag, d);
            }
          } else if constexpr (std::is_same_v<T, double>) {
            if (!std::isfinite(v)) return Invalid(f.Tag.ID, v);
            // The shortest decimal of a float64 reads back as the same float64.
            if (!HasSettings(f.Tag)) {
              AddNumber(f.Tag.ID, Suffix::kNone, v);
            } else {
              AddDecimal(f.Tag, Decimal::FromFloat64(v));
            }
          } else if constexpr (std::is_same_v<T, common::Bytes>) {
            std::string hex;
            hex.reserve(5 + 2 * v.size());
            hex.append("hex__");
            common::AppendHex(hex, v);
            entries_.emplace_back(f.Tag.ID, Suffix::kNone, std::move(hex));
          } else {
            AddPlain(f);
          }
        },
        value);
  }

  std::vector<Entry>& entries() { return entries_; }

  const logging::Logger& Log() {
    if (!logger_) {
      log_ctx_ = logging::NewTableContext(ctx_, table_);
      if (std::string group = GroupID(); !group.empty()) log_ctx_ = logging::NewGroupContext(log_ctx_, group);
      logger_ = logging::WithContext(log_ctx_);
    }
    return *logger_;
  }

 private:
  void Invalid(const std::string& tag, double v) {
    Log().Errorf("存数据点: 表={},设备={},数据点={},值={}. 设备数据点值不合法", table_, device_, tag,
                 FloatText(v));
  }

  // A number that JSON cannot carry (a NaN behind a reference, a scaled value
  // past the float64 range) is logged like an invalid reading and left out,
  // so that it cannot spoil the whole document.
  bool AddNumber(const std::string& tag, Suffix suffix, double v) {
    if (!std::isfinite(v)) {
      Invalid(tag, v);
      return false;
    }
    entries_.emplace_back(tag, suffix, v);
    return true;
  }

  // "table__device__tag", the key of the previous-value store.
  std::string PreviousKey(const std::string& tag) const {
    std::string key;
    key.reserve(table_.size() + device_.size() + tag.size() + 4);
    key.append(table_).append("__").append(device_).append("__").append(tag);
    return key;
  }

  void AddDecimal(const Tag& tag, const Decimal& raw) {
    Decimal value = convert::Value(tag, raw);
    std::optional<double> previous;
    std::string key;
    if (tag.Range) {
      key = PreviousKey(tag.ID);
      previous = previous_.Get(key);
    }
    convert::RangeResult r = convert::Range(tag.Range, previous, value);
    if (r.newValue) {
      if (AddNumber(tag.ID, Suffix::kNone, *r.newValue) && r.isSave) {
        if (key.empty()) key = PreviousKey(tag.ID);
        previous_.Set(key, *r.newValue);
      }
    }
    if (r.rawValue) AddNumber(tag.ID, Suffix::kInvalid, *r.rawValue);
    if (!r.invalidType.empty()) {
      entries_.emplace_back(tag.ID, Suffix::kInvalidType, std::move(r.invalidType));
    }
  }

  void AddPlain(const Field& f) {
    auto plain = convert::Convert(f.Value);
    if (!plain) {
      Log();  // builds the logging context
      logging::WithContext(logging::NewDetailContext(log_ctx_, plain.error().text()))
          .Errorf("存数据点: 表={},设备={},数据点={}. 设备数据点转类型失败", table_, device_, f.Tag.ID);
      return;
    }
    if (auto* n = std::get_if<double>(&*plain)) {
      AddNumber(f.Tag.ID, Suffix::kNone, *n);
    } else {
      entries_.emplace_back(f.Tag.ID, Suffix::kNone, std::move(std::get<std::string>(*plain)));
    }
  }

  const common::Context& ctx_;
  const std::string& table_;
  const std::string& device_;
  PreviousValues& previous_;
  std::vector<Entry> entries_;
  common::Context log_ctx_;
  std::optional<logging::Logger> logger_;
};

// Writes a float64 in the shortest form; whole numbers below 2^53 are their
// own shortest form and skip the float formatting.
void WriteNumber(common::JsonWriter& w, double v) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (v > -kExact && v < kExact && v == std::trunc(v) && !(v == 0 && std::signbit(v))) {
    w.Int(static_cast<std::int64_t>(v));
  } else {
    w.Double(v);
  }
}

void WriteFields(common::JsonWriter& w, const std::vector<Entry>& entries) {
  // Sort positions rather than entries; ties keep the order given, so that of
  // entries with the same key the last one given wins.
  std::uint32_t stack_order[64];
  std::vector<std::uint32_t> heap_order;
  std::uint32_t* order = stack_order;
  if (entries.size() > std::size(stack_order)) {
    heap_order.resize(entries.size());
    order = heap_order.data();
  }
  const std::size_t n = entries.size();
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order, order + n, [&](std::uint32_t a, std::uint32_t b) {
    int c = CompareKeys(entries[a], entries[b]);
    return c != 0 ? c < 0 : a < b;
  });
  std::string key;
  w.BeginObject();
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& e = entries[order[i]];
    if (i + 1 < n && CompareKeys(e, entries[order[i + 1]]) == 0) continue;
    if (e.suffix == Suffix::kNone) {
      w.Key(e.id);
    } else {
      key.assign(e.id);
      key.append(SuffixText(e.suffix));
      w.Key(key);
    }
    if (e.is_text) {
      w.String(e.text);
    } else {
      WriteNumber(w, e.number);
    }
  }
  w.EndObject();
}

}  // namespace

common::Result<PointDocument> PointWriter::Build(const common::Context& ctx, const Point& point) const {
  std::string table = point.Table;
  if (table.empty()) {
    auto [found, count] = tables_.Lookup(point.ID);
    if (count == 0) return common::Fail(kTableNotFound);
    if (count > 1) return common::Fail(kSeveralTables);
    table = std::move(found);
  }
  if (point.ID.empty()) return common::Fail(kEmptyDevice);
  if (point.Fields.empty()) return common::Fail(kNoFields);

  Conversion conv(ctx, table, point.ID, previous_);
  conv.entries().reserve(point.Fields.size() + 2);
  for (const Field& f : point.Fields) conv.Add(f);
  if (conv.entries().empty()) return common::Fail(kAllFieldsEmpty);

  std::string buffer;
  buffer.reserve(128 + point.ID.size() + point.CID.size() + conv.entries().size() * 32);
  common::JsonWriter w(std::move(buffer));
  w.BeginObject();
  w.Key("id").String(point.ID);
  w.Key("cid").String(point.CID);
  w.Key("source").String("device");
  w.Key("fields");
  WriteFields(w, conv.entries());
  w.Key("time").Int(point.UnixTime == 0 ? NowMillis() : point.UnixTime);
  w.Key("fieldTypes");
  if (point.FieldTypes) {
    w.BeginObject();
    for (const auto& [k, v] : *point.FieldTypes) w.Key(k).String(v);  // std::map: keys already sorted
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();

  PointDocument doc;
  doc.payload = w.Take();
  if (logging::IsLevelEnabled(logging::DebugLevel)) {
    conv.Log().Debugf("存数据点: 表={},设备={},数据={}. 保存数据成功", table, point.ID, doc.payload);
  }
  doc.topic = {"data", Cfg().Project, std::move(table), point.ID};
  return doc;
}

}  // namespace runtime
