// Where the test-child program of this build tree is (see test_child_main.cpp).
#pragma once

#include <string>

namespace tavrune::testing {

// True when the tests run as a Windows program (under Wine in CI).
bool RunningOnWindows();

// The test-child program; under Wine the tree's Unix path is reached through
// drive Z:. Needs TAVRUNE_TEST_BINARY_DIR, which CTest sets.
std::string TestChildPath();

}  // namespace tavrune::testing
