#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mq {

// Cuts `text` at `sep`: n > 0 gives at most n pieces (the last keeps the rest),
// n < 0 cuts at every separator, n == 0 gives no pieces.
std::vector<std::string> splitN(std::string_view text, std::string_view sep, int n);

// Joins topic segments with `sep` ("data","p1" and "/" give "data/p1").
std::string JoinTopic(const std::vector<std::string>& segments, std::string_view sep);

// Whether `topic` matches the subscription `subscription`, where "+" stands for
// one or more characters other than "/" and "#" for any text; everything else
// matches itself. The whole topic must match.
bool mqttMatch(std::string_view subscription, std::string_view topic);

// The anchored regular expression behind mqttMatch, for callers that compile it once.
std::string MqttPattern(std::string_view subscription);

// Whether `topic` matches the MQTT topic filter `filter` as a broker matches it:
// "+" is exactly one level (possibly empty), a trailing "#" any number of levels,
// including none.
bool MatchTopicFilter(std::string_view filter, std::string_view topic);

}  // namespace mq
