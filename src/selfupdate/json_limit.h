// JSON from outside the agent, parsed with a nesting limit.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tavrune::selfupdate {

// Objects and arrays nested deeper than this are refused.
inline constexpr int kMaxJsonDepth = 64;

// Parses `text`; deeper nesting than kMaxJsonDepth and syntax errors fail.
Result<nlohmann::json> ParseJsonLimited(std::string_view text);

}  // namespace tavrune::selfupdate
