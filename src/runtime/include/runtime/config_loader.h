#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "runtime/config.h"

namespace runtime {

// The directory searched for the configuration file when "--config" is not given.
inline constexpr std::string_view kDefaultConfigDir = "./etc/";

// What the command line said: the flags given (by their declared names) and
// whether help was asked for.
struct CommandLine {
  std::map<std::string, std::string> given;  // "project", "serviceId", "groupId", "config"
  bool help = false;

  // The "config" flag, or its default.
  std::string ConfigDir() const;
};

// One value of the configuration file, found under a dotted key.
struct FileValue {
  enum class Kind { kNull, kScalar, kList, kMap };
  Kind kind = Kind::kNull;
  std::string text;                // kScalar: the text as written
  std::vector<std::string> items;  // kList: each item's text
  bool nested = false;             // kList: some item is itself a list or a map
};

// The configuration file flattened to lower-case dotted keys. Every map along
// a path is listed too (kind kMap), so that a record given where a value is
// expected can be told apart from an absent key.
struct ConfigFile {
  std::string path;
  std::map<std::string, FileValue> values;
};

// Looks an environment variable up; an empty result counts as absent.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Parses the process arguments (without the program name). Accepts "--name
// value", "--name=value", "-name value" and "-name=value"; "-h", "-help" and
// "--help" ask for help. The error text is the parser's message.
common::Result<CommandLine> ParseCommandLine(std::span<const std::string> args);

// The usage text of the flags, ending with a newline.
std::string Usage(std::string_view program);

// Finds and reads the file "config" in `dir`: the first of the known
// extensions that exists, else "config" without extension; always read as YAML.
common::Result<ConfigFile> ReadConfigFile(const std::string& dir);

// Fills a Config from the sources, highest first: a flag given, an environment
// variable (only for keys that have a built-in default, are flags, or appear in
// the file), the file, the built-in default.
common::Result<Config> DecodeConfig(const CommandLine& flags, const ConfigFile& file, const EnvLookup& env);

// The three steps above. The error text is the complete line the process
// prints: the parser's message, "读取配置错误, ..." or "配置解析错误:  ...".
// Asking for help is reported as the error "help requested".
common::Result<Config> LoadConfig(std::span<const std::string> args, const EnvLookup& env);

// One configuration key as the loader knows it, for its reference document.
struct KeyInfo {
  std::string_view name;  // as written in the file, e.g. "driverGrpc.health.requestTime"
  std::string_view type;  // "string", "integer", "unsigned integer", "boolean", "duration", "list of strings"
  // The environment may override the key even when the file does not name it.
  bool has_default = false;
  std::string default_text;  // the built-in value as the file would write it; empty for none
};

// Every key the loader reads, in the order it reads them.
std::vector<KeyInfo> KnownKeys();

// Whether `key` is also a command-line flag.
bool IsFlag(std::string_view key);

// The process environment.
EnvLookup ProcessEnv();

// Loads the configuration of the process into Cfg(). On failure it writes what
// went wrong and ends the process: bad flags status 2 (with the usage), help
// status 0, file or decoding failures status 1.
void LoadProcessConfig(int argc, char** argv);

}  // namespace runtime
