// A recording stand-in for the instrumentation changes, for tests.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apm/instrumentation.h"

namespace tavrune::apm {

// Each Apply call is appended to calls, then on_call runs, then the outcome is chosen: an entry in
// fail keyed by the request's target name wins, otherwise a copy of result is returned with the
// request's target fields filled in.
class FakeChanger : public InstrumentationChanger {
 public:
  struct Call {
    std::string kind;  // "iis" or "service"
    std::string state_path;
    std::string bundle_path;
    // Held by value, so a test can still inspect the request after the caller's own copy is gone.
    InstrumentationRequest req;
  };

  std::vector<Call> calls;
  // Target name -> error to return.
  std::map<std::string, Error> fail;
  // Result to return on success (target fields are filled from the request).
  InstrumentationResult result{"pending", "", "", "", false, false, "Applied."};
  // Runs after the call is recorded and before the outcome is chosen, so a hook may read calls or
  // change fail and result for this very call.
  std::function<void(const InstrumentationRequest&)> on_call;

  Result<InstrumentationResult> ApplyIIS(const Context& ctx, const std::string& state_path,
                                         const std::string& bundle_path,
                                         const InstrumentationRequest& req) override {
    return Record("iis", ctx, state_path, bundle_path, req);
  }
  Result<InstrumentationResult> ApplyWindowsService(const Context& ctx,
                                                    const std::string& state_path,
                                                    const std::string& bundle_path,
                                                    const InstrumentationRequest& req) override {
    return Record("service", ctx, state_path, bundle_path, req);
  }

 private:
  Result<InstrumentationResult> Record(const char* kind, const Context&,
                                       const std::string& state_path,
                                       const std::string& bundle_path,
                                       const InstrumentationRequest& req) {
    // Recorded before the failure check, so a call that returns an error still appears in calls.
    calls.push_back({kind, state_path, bundle_path, req});
    if (on_call) on_call(req);
    auto it = fail.find(req.target_name);
    if (it != fail.end()) return it->second;
    // Only a copy of the template is filled in, so one result value serves many calls and is never
    // changed by them; the other fields come from the template unchanged.
    InstrumentationResult r = result;
    r.target_kind = req.target_kind;
    r.target_name = req.target_name;
    r.service_name = req.service_name;
    return r;
  }
};

}  // namespace tavrune::apm
