/*
 * Parses JSON with a nlohmann callback that flags any event deeper than kMaxJSONDepth and then
 * rejects every later event. The flag is checked before the discarded result, so too-deep input
 * gets its own message.
 */
#include "apm/json_limit.h"

namespace tavrune::apm {

Result<nlohmann::json> ParseJSONLimited(std::string_view text) {
  bool too_deep = false;
  nlohmann::json::parser_callback_t limit = [&too_deep](int depth, nlohmann::json::parse_event_t,
                                                        nlohmann::json&) {
    if (depth > kMaxJSONDepth) too_deep = true;
    return !too_deep;
  };
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), limit, false);
  if (too_deep) return Error::New("JSON nesting is too deep");
  if (j.is_discarded()) return Error::New("malformed JSON");
  return j;
}

}  // namespace tavrune::apm
