// The configuration reference (docs/configuration.md), the bundled configuration
// and the packaged environment file are checked against the loader's own key
// table, so that none of them can name a key the driver does not read, miss one
// it does, or state another type, default or environment name.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/config_loader.h"
#include "runtime/duration.h"

namespace runtime {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Trim(std::string s) {
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), space));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), space).base(), s.end());
  return s;
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// "`text`" -> "text"; anything else unchanged.
std::string Unquote(const std::string& cell) {
  if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') return cell.substr(1, cell.size() - 2);
  return cell;
}

// One row of the key table of the reference.
struct Row {
  std::string key, type, default_cell, env_cell;
  int line = 0;
};

// The rows of the table under "## Keys": lines "| `key` | type | default | env | meaning |".
std::vector<Row> ReferenceRows(const std::string& doc) {
  std::vector<Row> rows;
  std::istringstream in(doc);
  std::string line;
  bool in_keys = false;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.rfind("## ", 0) == 0) in_keys = line == "## Keys";
    if (!in_keys || line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream cols(line.substr(1));
    while (std::getline(cols, cell, '|')) cells.push_back(Trim(cell));
    EXPECT_GE(cells.size(), 5u) << "line " << number << ": " << line;
    if (cells.size() < 5) continue;
    rows.push_back({Unquote(cells[0]), cells[1], cells[2], cells[3], number});
  }
  return rows;
}

TEST(ConfigReference, DocumentsExactlyTheKeysTheLoaderReads) {
  const std::vector<Row> rows = ReferenceRows(ReadFile(JT808_DOCS_DIR "/configuration.md"));
  ASSERT_FALSE(rows.empty()) << "no key rows under \"## Keys\"";
  std::map<std::string, int> documented;
  for (const Row& r : rows) {
    EXPECT_TRUE(documented.emplace(r.key, r.line).second)
        << r.key << " documented twice (line " << r.line << ")";
  }
  std::set<std::string> known;
  for (const KeyInfo& k : KnownKeys()) {
    known.insert(std::string(k.name));
    EXPECT_TRUE(documented.contains(std::string(k.name)))
        << "the loader reads " << k.name << " but docs/configuration.md has no row for it";
  }
  for (const auto& [key, line] : documented) {
    EXPECT_TRUE(known.contains(key)) << "docs/configuration.md line " << line << " documents " << key
                                     << ", which the loader does not read";
  }
}

TEST(ConfigReference, RowsStateTheLoadersTypeDefaultAndEnvironmentName) {
  std::map<std::string, Row> rows;
  for (Row& r : ReferenceRows(ReadFile(JT808_DOCS_DIR "/configuration.md")))
    rows.emplace(r.key, std::move(r));
  for (const KeyInfo& k : KnownKeys()) {
    const auto it = rows.find(std::string(k.name));
    if (it == rows.end()) continue;  // reported by the test above
    const Row& row = it->second;
    SCOPED_TRACE(testing::Message() << k.name << " (docs/configuration.md line " << row.line << ")");
    EXPECT_EQ(row.type, k.type);
    if (k.default_text.empty()) {
      EXPECT_EQ(row.default_cell, "none");
    } else if (k.type == "duration") {  // 600s and 10m0s are the same default
      const auto documented = ParseDuration(Unquote(row.default_cell));
      ASSERT_TRUE(documented) << row.default_cell;
      EXPECT_EQ(FormatDuration(*documented), k.default_text) << row.default_cell;
    } else {
      EXPECT_EQ(row.default_cell, "`" + k.default_text + "`");
    }
    // The environment is consulted only for keys known without the file.
    const bool env_needs_file = !k.has_default && !IsFlag(k.name);
    const std::string env = "`" + Upper(std::string(k.name)) + "`";
    EXPECT_EQ(row.env_cell, env_needs_file ? env + " (if in file)" : env);
  }
}

bool IsKnownKey(const std::string& lower_key) {
  for (const KeyInfo& k : KnownKeys()) {
    if (Lower(std::string(k.name)) == lower_key) return true;
  }
  return false;
}

// A section of keys, such as "mq" or "mq.mqtt".
bool IsKnownSection(const std::string& lower_key) {
  for (const KeyInfo& k : KnownKeys()) {
    if (Lower(std::string(k.name)).rfind(lower_key + ".", 0) == 0) return true;
  }
  return false;
}

TEST(ConfigReference, BundledConfigurationNamesOnlyKnownKeys) {
  auto file = ReadConfigFile(JT808_ETC_DIR);
  ASSERT_TRUE(file) << file.error().text();
  for (const auto& [key, value] : file->values) {
    SCOPED_TRACE(key);
    if (value.kind == FileValue::Kind::kMap) {
      EXPECT_TRUE(IsKnownSection(key)) << "etc/config.yaml has a section no key belongs to";
    } else {
      EXPECT_TRUE(IsKnownKey(key)) << "etc/config.yaml sets a key the loader does not read";
    }
  }
}

// The assignments of an environment file, commented-out examples included
// ("#NAME=value"), by name.
std::map<std::string, std::string> EnvFileAssignments(const std::string& text, bool with_commented) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string body = Trim(line);
    if (body.rfind('#', 0) == 0) {
      if (!with_commented) continue;
      body = body.substr(1);
    }
    const auto eq = body.find('=');
    if (eq == std::string::npos || eq == 0 || body.find(' ') < eq) continue;  // prose, not an assignment
    out[body.substr(0, eq)] = body.substr(eq + 1);
  }
  return out;
}

TEST(ConfigReference, PackagedEnvironmentFileNamesKnownKeysWithValidValues) {
  const std::string text = ReadFile(JT808_PACKAGING_DIR "/jt808-driver.env");
  const auto all = EnvFileAssignments(text, true);
  ASSERT_FALSE(all.empty());
  for (const auto& [name, value] : all) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name, Upper(name)) << "environment names are the key in upper case";
    EXPECT_TRUE(IsKnownKey(Lower(name))) << "no configuration key is named " << name;
  }

  // Every example, uncommented, loads: the values have the keys' types. The
  // file names each key (empty) so that the environment is consulted for all.
  ConfigFile file;
  for (const auto& [name, value] : all) {
    file.values[Lower(name)] = FileValue{FileValue::Kind::kScalar, "", {}, false};
  }
  const auto decoded =
      DecodeConfig(CommandLine{}, file, [&](const std::string& name) -> std::optional<std::string> {
        auto it = all.find(name);
        if (it == all.end()) return std::nullopt;
        return it->second;
      });
  EXPECT_TRUE(decoded) << decoded.error().text();
}

}  // namespace
}  // namespace runtime
