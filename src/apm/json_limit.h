// JSON text from outside the agent, parsed with a nesting limit.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tavrune::apm {

// Objects and arrays nested deeper than this are refused.
inline constexpr int kMaxJSONDepth = 64;

// Parses `text` as JSON; deeper nesting than kMaxJSONDepth and malformed text
// fail with a fixed message that never quotes the input.
Result<nlohmann::json> ParseJSONLimited(std::string_view text);

}  // namespace tavrune::apm
