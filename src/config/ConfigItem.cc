/*
 * Renders an item value as text; the last branch relies on only strings remaining.
 */
#include "config/ConfigItem.h"

namespace kelvane {

std::string valueText(const ConfigValue& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const int* i = std::get_if<int>(&v)) return std::to_string(*i);
  return std::get<std::string>(v);
}

}  // namespace kelvane
