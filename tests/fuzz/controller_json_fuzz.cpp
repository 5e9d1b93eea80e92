// Controller replies: the first byte picks the reply (enrollment, heartbeat,
// command poll, results, configuration, update manifest), the rest is the
// body. Decoding never throws; whatever decodes encodes again as valid UTF-8
// (stray bytes replaced), and that encoding decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "model/control.h"
#include "model/json_helpers.h"
#include "model/results.h"
#include "selfupdate/manifest.h"

namespace {

namespace model = tavrune::model;

template <typename T>
void RoundTrip(std::string_view body) {
  tavrune::Result<nlohmann::json> parsed = model::Parse(body);
  if (!parsed.ok()) return;
  T first{};
  if (tavrune::Error err = FromJson(*parsed, &first); !err.ok()) return;
  const std::string encoded = model::Dump(ToJson(first));
  FUZZ_CHECK(tavrune::IsValidUtf8(encoded), "an encoded reply is not valid UTF-8");

  tavrune::Result<nlohmann::json> reparsed = model::Parse(encoded, model::InvalidUtf8::kRefuse);
  FUZZ_CHECK(reparsed.ok(), reparsed.ok() ? "" : reparsed.error().message().c_str());
  T second{};
  tavrune::Error again = FromJson(*reparsed, &second);
  FUZZ_CHECK(again.ok(), again.message().c_str());
  FUZZ_CHECK(model::Dump(ToJson(second)) == encoded, "the encoding does not decode to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  using tavrune::selfupdate::Manifest;
  switch (data[0] % 6) {
    case 0:
      RoundTrip<model::EnrollmentResponse>(body);
      break;
    case 1:
      RoundTrip<model::HeartbeatResponse>(body);
      break;
    case 2:
      RoundTrip<model::CommandPoll>(body);
      break;
    case 3:
      RoundTrip<model::ResultsResponse>(body);
      break;
    case 4:
      RoundTrip<model::AgentConfigResponse>(body);
      break;
    default:
      RoundTrip<Manifest>(body);
      break;
  }
  return 0;
}
