// ConfigItem: one item key of the configuration with its built-in default,
// the value configured in the file and the active value the server uses.
// The three values always hold the same type. Owned by Config.
// ItemKey and Items name the item keys for code: a lookup through them
// names a key that exists and reads it as the type it has, so a misspelt
// key or a wrong type stops the build instead of throwing at run time.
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

/// An item key's name with the type of its values (bool, int or std::string).
template <typename T>
struct ItemKey {
  const char* name;
};

/// Every item key. The table of keys (ConfigKeys) takes its item names from
/// here, so the name in the code and the key in the file are one text.
struct Items {
  static constexpr ItemKey<bool> audioCDSupport{"audioCDSupport"};
  static constexpr ItemKey<bool> cdrdao{"cdrdao"};
  static constexpr ItemKey<std::string> cdrdaoPath{"cdrdaoPath"};
  static constexpr ItemKey<std::string> cdrecordPath{"cdrecordPath"};
  static constexpr ItemKey<std::string> DVDplusRW_formatPath{"DVDplusRW_formatPath"};
  static constexpr ItemKey<bool> DVDSupport{"DVDSupport"};
  static constexpr ItemKey<std::string> exportDir{"exportDir"};
  static constexpr ItemKey<int> gracetime{"gracetime"};
  static constexpr ItemKey<std::string> growisofsPath{"growisofsPath"};
  static constexpr ItemKey<int> maxVerifySpeed{"maxVerifySpeed"};
  static constexpr ItemKey<std::string> mkisofsPath{"mkisofsPath"};
  static constexpr ItemKey<std::string> mpg123Path{"mpg123Path"};
  static constexpr ItemKey<std::string> ogg123Path{"ogg123Path"};
  static constexpr ItemKey<bool> overburnSupport{"overburnSupport"};
  static constexpr ItemKey<std::string> overburnSupportArgs{"overburnSupportArgs"};
  static constexpr ItemKey<int> portNo{"portNo"};
  static constexpr ItemKey<std::string> setSchedulerPath{"setSchedulerPath"};
  static constexpr ItemKey<bool> simulation{"simulation"};
  static constexpr ItemKey<std::string> soxPath{"soxPath"};
  static constexpr ItemKey<std::string> TessalyDir{"TessalyDir"};
  static constexpr ItemKey<bool> useUTF8{"useUTF8"};
  static constexpr ItemKey<std::string> verifyPath{"verifyPath"};
};

}  // namespace kelvane
