#include "apm/json_limit.h"

#include "model/json_helpers.h"

namespace tavrune::apm {

// The agent's one parser of outside JSON, with this package's fixed texts.
Result<nlohmann::json> ParseJSONLimited(std::string_view text) {
  static_assert(kMaxJSONDepth == model::kMaxJsonDepth);
  Result<nlohmann::json> j = model::Parse(text, model::InvalidUtf8::kRefuse);
  if (j.ok()) return j;
  if (Is(j.error(), model::ErrJsonTooDeep())) return Error::New("JSON nesting is too deep");
  return Error::New("malformed JSON");
}

}  // namespace tavrune::apm
