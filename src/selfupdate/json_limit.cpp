#include "selfupdate/json_limit.h"

#include <string>

namespace tavrune::selfupdate {

namespace {
struct TooDeep {};
}  // namespace

Result<nlohmann::json> ParseJsonLimited(std::string_view text) {
  auto limit = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if (depth > kMaxJsonDepth && (event == nlohmann::json::parse_event_t::object_start ||
                                  event == nlohmann::json::parse_event_t::array_start)) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), limit);
  } catch (const TooDeep&) {
    return Error::New("invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth) +
                      " levels");
  } catch (const nlohmann::json::exception& e) {
    return Error::New(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace tavrune::selfupdate
