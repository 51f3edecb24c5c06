// ConfigItem: one item key of the configuration with its built-in default,
// the value configured in the file and the active value the server uses.
// The three values always hold the same type. Owned by Config.
#pragma once

#include <string>
#include <variant>

namespace kelvane {

/// An item value: Boolean, Integer or String.
using ConfigValue = std::variant<bool, int, std::string>;

/// "true"/"false", decimal digits, or the text itself.
std::string valueText(const ConfigValue& v);

struct ConfigItem {
  std::string name;
  ConfigValue defaultValue;
  ConfigValue configuredValue;
  ConfigValue activeValue;
  bool unset = true;  // nothing has established the value yet
  int line = -1;      // file line that set the key in the current read
};

}  // namespace kelvane
