// A FUSE file system that stands in for a network share whose server the
// test controls, for the file-system collector's tests on Linux.
//
//   fuse-share <mount point> <control file> <source>
//
// Mounts at <mount point> a file system of type "fuse.tavrunetest" whose
// source (as mountinfo shows it) is <source>, e.g. "ops@filer:/data". It
// holds the folders /sub and /sub/tmp, so that another file system can be
// mounted below it. Before every request it reads <control file>:
//   ok      answer
//   hang    answer nothing until the file says otherwise (a silent server)
//   fail    fail with EIO
// Entries and attributes are never cached, so every path walk through the
// share asks it, as a network client revalidating with its server does.
// Runs in the foreground until it is killed or unmounted.
#define FUSE_USE_VERSION 35

#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string control_file;

std::string Mode() {
  std::ifstream in(control_file);
  std::string mode;
  in >> mode;
  return mode;
}

// 0 to answer, or the error to fail with; blocks while the share is silent.
int Gate() {
  for (;;) {
    const std::string mode = Mode();
    if (mode == "fail") return -EIO;
    if (mode != "hang") return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool IsFolder(const std::string& path) {
  return path == "/" || path == "/sub" || path == "/sub/tmp";
}

void* Init(fuse_conn_info*, fuse_config* cfg) {
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  if (int err = Gate()) return err;
  std::memset(st, 0, sizeof *st);
  if (!IsFolder(path)) return -ENOENT;
  st->st_mode = S_IFDIR | 0755;
  st->st_nlink = 2;
  return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  if (int err = Gate()) return err;
  const std::string p = path;
  if (!IsFolder(p)) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  if (p == "/") fill(buf, "sub", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  if (p == "/sub") fill(buf, "tmp", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int StatFs(const char*, struct statvfs* st) {
  if (int err = Gate()) return err;
  std::memset(st, 0, sizeof *st);
  st->f_bsize = 4096;
  st->f_frsize = 4096;
  st->f_blocks = 1000;
  st->f_bfree = 600;
  st->f_bavail = 500;
  st->f_namemax = 255;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fuse-share <mount point> <control file> <source>\n");
    return 2;
  }
  control_file = argv[2];
  static fuse_operations ops = {};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.statfs = StatFs;
  std::string options = std::string("fsname=") + argv[3] + ",subtype=tavrunetest";
  char* args[] = {argv[0],        argv[1], const_cast<char*>("-f"), const_cast<char*>("-o"),
                  options.data(), nullptr};
  return fuse_main(5, args, &ops, nullptr);
}
