#include "platform/service_query.h"

namespace tavrune::platform {

// There is no service control manager: the service is simply not there.
ServiceQuery QueryServiceByName(std::string_view /*name*/) {
  return ServiceQuery{};
}

}  // namespace tavrune::platform
