/*
 * The scope's constructor and destructor do nothing beyond defaults here.
 */
#include "platform/reading_scope.h"

namespace tavrune::platform {

ReadingScope::ReadingScope() = default;
ReadingScope::~ReadingScope() = default;

}  // namespace tavrune::platform
