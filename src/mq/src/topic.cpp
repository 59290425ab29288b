/*
 * Splits and joins topic strings and decides whether a topic falls under an MQTT subscription.
 * There are two separate matchers: one translates the subscription into a regular expression for
 * RE2, the other compares filter and topic level by level. No state is kept between calls, so they
 * may come in any order.
 */
#include "mq/topic.h"

#include <re2/re2.h>

namespace mq {

// Yields at most n pieces, the last keeping the unsplit rest: "a/b/c" with n = 2 gives "a" and
// "b/c". A negative n sets no limit.
std::vector<std::string> splitN(std::string_view text, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  // An empty separator is found at position 0 and consumes nothing, so a negative n would loop
  // forever.
  if (sep.empty()) {
    out.emplace_back(text);
    return out;
  }
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    const auto pos = text.find(sep);
    if (pos == std::string_view::npos) break;
    out.emplace_back(text.substr(0, pos));
    text.remove_prefix(pos + sep.size());
  }
  out.emplace_back(text);
  return out;
}

std::string JoinTopic(const std::vector<std::string>& segments, std::string_view sep) {
  std::string out;
  std::size_t size = 0;
  for (const auto& s : segments) size += s.size() + sep.size();
  out.reserve(size);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i != 0) out.append(sep);
    out.append(segments[i]);
  }
  return out;
}

std::string MqttPattern(std::string_view subscription) {
  // Literal text is quoted: a topic such as "a.b" must not match "axb".
  std::string pattern = "^";
  std::size_t start = 0;
  // Runs one step past the end so that the literal tail is added too: "a/+/b" becomes
  // "^a\/[^/]+\/b$".
  for (std::size_t i = 0; i <= subscription.size(); ++i) {
    if (i < subscription.size() && subscription[i] != '+' && subscription[i] != '#') continue;
    pattern += RE2::QuoteMeta(re2::StringPiece(subscription.data() + start, i - start));
    if (i < subscription.size()) pattern += subscription[i] == '+' ? "[^/]+" : ".*";
    start = i + 1;
  }
  pattern += "$";
  return pattern;
}

bool mqttMatch(std::string_view subscription, std::string_view topic) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(MqttPattern(subscription), options);
  if (!re.ok()) return false;
  return RE2::FullMatch(re2::StringPiece(topic.data(), topic.size()), re);
}

bool MatchTopicFilter(std::string_view filter, std::string_view topic) {
  // Topics starting with "$" are the broker's own and never match wildcards at the first level.
  if (!topic.empty() && topic.front() == '$' && !filter.empty() &&
      (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  while (true) {
    const auto fpos = filter.find('/');
    const std::string_view flevel = filter.substr(0, fpos);
    // "#" is a wildcard only as the last level; elsewhere it is compared literally.
    if (flevel == "#" && fpos == std::string_view::npos) return true;
    const auto tpos = topic.find('/');
    const std::string_view tlevel = topic.substr(0, tpos);
    if (flevel != "+" && flevel != tlevel) return false;
    // One side is at its last level: "a/+" fails on "a/b/c" because the topic still has a level
    // left.
    if (fpos == std::string_view::npos || tpos == std::string_view::npos) {
      if (fpos == std::string_view::npos && tpos == std::string_view::npos) return true;
      // "a/#" matches "a" as well: the remaining filter is exactly "#".
      return tpos == std::string_view::npos && filter.substr(fpos + 1) == "#";
    }
    filter.remove_prefix(fpos + 1);
    topic.remove_prefix(tpos + 1);
  }
}

}  // namespace mq
