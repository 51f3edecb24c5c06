// JsonParser: the tests read JSON with the daemon's own strict reader.
#pragma once

#include "web/JsonReader.h"

namespace kelvane::testing {

using kelvane::JsonValue;
using kelvane::parseJson;

}  // namespace kelvane::testing
