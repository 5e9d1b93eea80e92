// The standard reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace tavrune {

// The usual reason phrase for `code` ("Not Found" for 404), or "" for a code
// without one here.
std::string_view HttpReasonPhrase(int code);

}  // namespace tavrune
