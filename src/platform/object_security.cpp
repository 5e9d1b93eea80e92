// The ownership of secured objects and the writing of exclusive files, the
// same on every system; the access-list calls are in linux/ and windows/.
#include "platform/object_security.h"

#include <utility>

#include "platform/fs_internal.h"

namespace tavrune::platform {

SecuredObject::~SecuredObject() {
  if (handle_ != kNoHandle) internal::CloseFile(handle_, path_);
}

SecuredObject::SecuredObject(SecuredObject&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)),
      kind_(other.kind_),
      path_(std::move(other.path_)) {}

SecuredObject& SecuredObject::operator=(SecuredObject&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNoHandle) internal::CloseFile(handle_, path_);
    handle_ = std::exchange(other.handle_, kNoHandle);
    kind_ = other.kind_;
    path_ = std::move(other.path_);
  }
  return *this;
}

const Error& ErrFileExists() {
  static const Error err = Error::New("file already exists");
  return err;
}

ExclusiveFile::~ExclusiveFile() {
  if (handle_ != kNoHandle) internal::CloseFile(handle_, path_);
}

ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}

ExclusiveFile& ExclusiveFile::operator=(ExclusiveFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNoHandle) internal::CloseFile(handle_, path_);
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

Error ExclusiveFile::Write(std::string_view data) {
  if (!is_open()) return Error::New("write " + path_ + ": file already closed");
  return internal::WriteAll(handle_, data, path_, nullptr);
}

Error ExclusiveFile::Sync() {
  if (!is_open()) return Error::New("sync " + path_ + ": file already closed");
  return internal::SyncOpenFile(handle_, path_);
}

Error ExclusiveFile::Close() {
  if (!is_open()) return {};
  return internal::CloseFile(std::exchange(handle_, kNoHandle), path_);
}

}  // namespace tavrune::platform
