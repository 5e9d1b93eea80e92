#include "selfupdate/json_limit.h"

#include <string>

#include "model/json_helpers.h"

namespace tavrune::selfupdate {

// The agent's one parser of outside JSON, with this package's texts.
Result<nlohmann::json> ParseJsonLimited(std::string_view text) {
  static_assert(kMaxJsonDepth == model::kMaxJsonDepth);
  Result<nlohmann::json> j = model::Parse(text);
  if (j.ok()) return j;
  if (Is(j.error(), model::ErrJsonTooDeep())) {
    return Error::New("invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth) +
                      " levels");
  }
  return j.error();
}

}  // namespace tavrune::selfupdate
