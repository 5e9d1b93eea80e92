// POSIX path rules as plain text ("/" only, no volumes), whatever the build
// platform; the counterpart of winpath. Paths of the local disk go through
// the platform's nativepath, which picks one of the two.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tavrune::posixpath {

// The shortest equivalent path: repeated separators collapse, "." elements
// go, ".." removes the element before it, no trailing separator except the
// root. An empty path gives ".".
std::string Clean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all
// are empty.
std::string Join(std::initializer_list<std::string_view> elems);

// All but the last element, cleaned ("/a/b" -> "/a", "/" -> "/", "a" -> ".").
std::string Dir(std::string_view path);

// The last element without trailing separators ("" -> ".", "/" -> "/").
std::string Base(std::string_view path);

}  // namespace tavrune::posixpath
