/*
 * Lists a folder with opendir and readdir, leaves out "." and "..", and sorts the names in byte
 * order, so that the result does not depend on the order the directory returns its entries.
 */
#include "platform/linux/dir_names.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/linux/posix_util.h"

namespace tavrune::platform::posix {
namespace {

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Result<std::vector<std::string>> DirNames(const std::string& path) {
  std::unique_ptr<DIR, CloseDir> dir(::opendir(path.c_str()));
  // The error comes through PathError with the errno from opendir.
  if (dir == nullptr) return PathError("list", path, errno);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tavrune::platform::posix
