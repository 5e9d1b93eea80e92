/*
 * Deletes a data directory's four enrollment files, trying each one even after another fails.
 */
#include "enroll/reset.h"

#include "platform/fs.h"

namespace tavrune::enroll {

Error Reset(const runtime::Paths& paths) {
  const std::string* files[] = {&paths.CredentialFile, &paths.CredentialMeta, &paths.IdentityFile,
                                &paths.PendingSecret};
  Error results[4];
  for (int i = 0; i < 4; ++i) results[i] = platform::RemoveFile(*files[i]);
  for (const Error& e : results) {
    // A file that is already gone counts as removed, so a second reset still succeeds.
    if (e && !IsKind(e, ErrorKind::kNotExist)) return e;
  }
  return Error();
}

}  // namespace tavrune::enroll
