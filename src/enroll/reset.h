// Forgetting the enrollment of a data directory.
#pragma once

#include "base/error.h"
#include "runtime/paths.h"

namespace tavrune::enroll {

// Deletes the credential file, its metadata file, the identity file and the
// pending-secret file, in that order, attempting all four; returns the first
// failure other than a missing file.
Error Reset(const runtime::Paths& paths);

}  // namespace tavrune::enroll
