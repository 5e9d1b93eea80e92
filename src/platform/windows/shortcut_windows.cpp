/*
 * Writes and reads Windows shortcut files through the shell's link object over COM. Each call sets
 * up COM for its thread with ComScope, then creates the link and its file interface with NewLink.
 * Both interfaces are held in ComPtr, so they are released on every return. WriteShortcut rejects
 * embedded NULs, sets each field and saves. ReadShortcut loads the file and copies each field out
 * through fixed-size buffers.
 */
#include <windows.h>
// The shell's link object after windows.h.
#include <objbase.h>
#include <objidl.h>
#include <shlguid.h>
#include <shobjidl.h>

#include <vector>

#include "platform/shortcut.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {
namespace {

Error ComError(const std::string& what, HRESULT hr) {
  return WinError(what, static_cast<DWORD>(hr));
}

// COM for this thread while the object lives; a thread already in another
// apartment keeps it.
class ComScope {
 public:
  // Uses apartment-threaded initialization and keeps the result, so the destructor balances only a
  // call that succeeded.
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  Error error() const {
    // RPC_E_CHANGED_MODE means the thread already has COM in another model. That is usable, so no
    // error is reported, and because the code counts as a failure the destructor won't
    // uninitialize.
    if (SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE) return {};
    return ComError("initialize COM", hr_);
  }

 private:
  HRESULT hr_;
};

// Releases an interface on every way out.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* operator->() const { return p_; }
  // Gives creating calls the address of the held pointer, so the interface they return is owned
  // and released here.
  T** out() { return &p_; }
  void** out_void() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

// Checked up front because the setters take C strings, so any text after an embedded NUL would be
// silently dropped.
Error HasNul(const ShortcutFields& f) {
  for (const std::string* s :
       {&f.target, &f.arguments, &f.working_dir, &f.description, &f.icon_path}) {
    if (s->find('\0') != std::string::npos) {
      return Error::New("a shortcut field holds a NUL character");
    }
  }
  return {};
}

// A new shell link object and its file interface.
Error NewLink(ComPtr<IShellLinkW>* link, ComPtr<IPersistFile>* file) {
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                link->out_void());
  if (FAILED(hr)) return ComError("create shell link object", hr);
  if (FAILED(hr = (*link)->QueryInterface(IID_IPersistFile, file->out_void()))) {
    return ComError("open shortcut file interface", hr);
  }
  return {};
}

// A text field read through a getter with a fixed buffer.
template <typename Getter>
std::string ReadField(Getter get, int chars) {
  // One spare zero sits past the length given to the getter, so wcsnlen always finds an end. A
  // getter that fails yields an empty string rather than an error.
  std::vector<wchar_t> buf(static_cast<size_t>(chars) + 1, L'\0');
  if (FAILED(get(buf.data(), chars))) return "";
  return Narrow(std::wstring_view(buf.data(), wcsnlen(buf.data(), buf.size())));
}

}  // namespace

Error WriteShortcut(const std::string& path, const ShortcutFields& f) {
  if (Error err = HasNul(f)) return err;
  if (path.find('\0') != std::string::npos)
    return Error::New("the shortcut path holds a NUL character");
  ComScope com;
  if (Error err = com.error()) return err;
  ComPtr<IShellLinkW> link;
  ComPtr<IPersistFile> file;
  if (Error err = NewLink(&link, &file)) return err;
  HRESULT hr;
  if (FAILED(hr = link->SetPath(Wide(f.target).c_str())))
    return ComError("set shortcut target", hr);
  if (FAILED(hr = link->SetArguments(Wide(f.arguments).c_str()))) {
    return ComError("set shortcut arguments", hr);
  }
  if (FAILED(hr = link->SetWorkingDirectory(Wide(f.working_dir).c_str()))) {
    return ComError("set shortcut working folder", hr);
  }
  if (FAILED(hr = link->SetDescription(Wide(f.description).c_str()))) {
    return ComError("set shortcut description", hr);
  }
  // An empty icon path leaves the link's icon unset, and icon_index is then not used.
  if (!f.icon_path.empty() &&
      FAILED(hr = link->SetIconLocation(Wide(f.icon_path).c_str(), f.icon_index))) {
    return ComError("set shortcut icon", hr);
  }
  // TRUE makes the saved path the link object's current file.
  if (FAILED(hr = file->Save(Wide(path).c_str(), TRUE))) return ComError("save shortcut", hr);
  return {};
}

Result<ShortcutFields> ReadShortcut(const std::string& path) {
  ComScope com;
  if (Error err = com.error()) return err;
  ComPtr<IShellLinkW> link;
  ComPtr<IPersistFile> file;
  if (Error err = NewLink(&link, &file)) return err;
  HRESULT hr;
  if (FAILED(hr = file->Load(Wide(path).c_str(), STGM_READ))) return ComError("load shortcut", hr);
  // Each field is read into 32768 wide characters plus a terminator; the getter decides what
  // happens to anything longer.
  constexpr int kChars = 32768;
  ShortcutFields f;
  // SLGP_RAWPATH returns the target as stored, without expanding environment strings.
  f.target = ReadField(
      [&](wchar_t* b, int n) { return link->GetPath(b, n, nullptr, SLGP_RAWPATH); }, kChars);
  f.arguments = ReadField([&](wchar_t* b, int n) { return link->GetArguments(b, n); }, kChars);
  f.working_dir =
      ReadField([&](wchar_t* b, int n) { return link->GetWorkingDirectory(b, n); }, kChars);
  f.description = ReadField([&](wchar_t* b, int n) { return link->GetDescription(b, n); }, kChars);
  int index = 0;
  // GetIconLocation writes the index through the captured reference while the path comes back
  // through the buffer.
  f.icon_path =
      ReadField([&](wchar_t* b, int n) { return link->GetIconLocation(b, n, &index); }, kChars);
  f.icon_index = index;
  return f;
}

}  // namespace tavrune::platform
