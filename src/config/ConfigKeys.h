// ConfigKeys: the one table of the configuration's keys. Each row names a
// key, what it sets (an item with its default, a field of Config with its
// default, a key with its own rule, or a retired key), where and how the
// generated file and the report show it, and what it is for. Config takes
// its defaults from the table and reads the file through it; ConfigReport
// writes both generated forms from it, in the table's order. Adding a key
// is adding a row (see the README's developers' section).
// The table is built once on first use and never changes; any thread may
// read it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/ConfigItem.h"

namespace kelvane {

class Config;

/// The sections of the generated file, in their order; none: not written.
enum class ConfigSection { none, features, server, directories, cache, drives, programs, options };

/// How a key appears in the generated file and the report.
enum class ConfigShown {
  never,           // read only: a written file leaves the key at its default
  value,           // "key=value" in both forms
  fileOnly,        // in the file, never in the report
  exampleIfEmpty,  // "#key=<example>" while the value is empty, else the value
  example,         // always "#key=<example>": shows a value, sets nothing
  withDVDSupport,  // only while the DVDSupport item is on
};

struct ConfigKey {
  /// An item key (a ConfigItem of three values).
  struct Item {
    ConfigValue defaultValue;
  };
  /// A plain field of Config. A later line overrides an earlier one.
  template <typename T>
  struct Field {
    T Config::*field;
    T defaultValue;
    /// The rule that reads a value; null: parseBoolean, parsePlainInteger
    /// or the text as it is.
    T (*parse)(const std::string&) = nullptr;
    /// Written instead of the value ("auto"); null: the value.
    const char* shownAs = nullptr;
  };
  /// A key with a rule of its own (two fields, a device list, a side effect).
  struct Special {
    void (*setDefault)(Config&);                // null: nothing to set
    void (*read)(Config&, const std::string&);  // throws the line's error
    std::string (*text)(const Config&);         // the written value; null: never written
    /// Comment lines written before the key; null: none.
    std::vector<std::string> (*notes)(const Config&) = nullptr;
  };
  /// A key of older versions, refused with advice.
  struct Retired {
    const char* message;
  };
  using Storage = std::variant<Item, Field<bool>, Field<int>, Field<std::string>, Special, Retired>;

  const char* name;
  Storage storage;
  ConfigSection section = ConfigSection::none;
  ConfigShown shown = ConfigShown::never;
  const char* example = nullptr;  // for example and exampleIfEmpty
  const char* meaning = "";       // what the key is for, in a line

  /// Sets what a plain or special key sets to its default (items are
  /// created by Config itself).
  void setDefault(Config& config) const;
  /// Applies one file line's value to a plain, special or retired key;
  /// throws the error text of the line.
  void read(Config& config, const std::string& value) const;
  /// The value as the generated forms show it (booleans "on"/"off"), for
  /// an item its active value, also for a key they never write; nullopt for
  /// a key without a value of its own (retired keys, the log-level raisers).
  std::optional<std::string> shownValue(const Config& config) const;
};

class ConfigKeys {
 public:
  /// Every key, in the order of the generated file: section by section, the
  /// written keys in their order, the others (section none) among the keys
  /// they go with.
  static const std::vector<ConfigKey>& all();
  /// The row of a key, compared byte by byte; null when there is none.
  static const ConfigKey* find(std::string_view name);
  /// The header of a section ("# 1. Features"); empty for none.
  static const char* sectionHeader(ConfigSection section);
};

}  // namespace kelvane
