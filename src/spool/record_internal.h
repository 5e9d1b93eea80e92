// Helpers shared by the spool's own files.
#pragma once

#include <string>
#include <string_view>

namespace tavrune::spool {

// Lowercase hexadecimal SHA-256 of the bytes.
std::string Sha256Hex(std::string_view data);

}  // namespace tavrune::spool
