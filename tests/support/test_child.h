// Where the test-child program of this build tree is (see test_child_main.cpp).
#pragma once

#include <optional>
#include <string>

namespace tavrune::testing {

// True when the tests run as a Windows program (under Wine in CI).
bool RunningOnWindows();

// The test-child program; under Wine the tree's Unix path is reached through
// drive Z:. Needs TAVRUNE_TEST_BINARY_DIR, which CTest sets.
std::string TestChildPath();

// The built service program that TAVRUNE_REAL_SERVICE_EXE names, for the
// tests against the real service manager (a path of the build host seen
// through Wine's drive Z:); nothing when the variable is unset or empty.
std::optional<std::string> RealServiceExe();

}  // namespace tavrune::testing
