#include "hostlib/module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>

namespace dravik::host {
namespace {

template <typename Fn>
void Resolve(void* handle, const char* name, Fn*& slot) {
  // POSIX guarantees that a dlsym result converts to a function pointer.
  slot = reinterpret_cast<Fn*>(dlsym(handle, name));
}

// Where each entry point lives in EntryPoints, for lookup by name.
bool Resolved(const EntryPoints& api, const char* name) {
  struct Entry {
    const char* name;
    bool present;
  };
  const Entry entries[] = {
      {"GetLibID", api.GetLibID != nullptr},
      {"UnloadLib", api.UnloadLib != nullptr},
      {"x03", api.x03 != nullptr},
      {"x04", api.x04 != nullptr},
      {"x14", api.x14 != nullptr},
      {"x15", api.x15 != nullptr},
      {"x64", api.x64 != nullptr},
      {"VRX5_TransitOpenSelf", api.VRX5_TransitOpenSelf != nullptr},
      {"VRX5_TransitCloseSelf", api.VRX5_TransitCloseSelf != nullptr},
      {"VRX5_TransitFlushSelf", api.VRX5_TransitFlushSelf != nullptr},
      {"VRX5_TransitSend", api.VRX5_TransitSend != nullptr},
      {"VRX5_TransitRecv", api.VRX5_TransitRecv != nullptr},
  };
  for (const Entry& entry : entries) {
    if (std::strcmp(entry.name, name) == 0) {
      return entry.present;
    }
  }
  return false;
}

}  // namespace

std::unique_ptr<Module> Module::Load(const std::string& path, std::string* error) {
  // dlopen of a FIFO waits for a writer, and dravikd loads its module with
  // the stop signals blocked: only a regular file is opened. (A name without
  // a folder, for the library path, is dlopen's to find.)
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    *error = "cannot load module " + path + ": not a regular file";
    return nullptr;
  }
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    *error = "cannot load module " + path + ": " + (reason != nullptr ? reason : "unknown error");
    return nullptr;
  }
  std::unique_ptr<Module> module(new Module(path, handle));
  EntryPoints& api = module->api_;
  Resolve(handle, "GetLibID", api.GetLibID);
  Resolve(handle, "UnloadLib", api.UnloadLib);
  Resolve(handle, "x03", api.x03);
  Resolve(handle, "x04", api.x04);
  Resolve(handle, "x14", api.x14);
  Resolve(handle, "x15", api.x15);
  Resolve(handle, "x64", api.x64);
  Resolve(handle, "VRX5_TransitOpenSelf", api.VRX5_TransitOpenSelf);
  Resolve(handle, "VRX5_TransitCloseSelf", api.VRX5_TransitCloseSelf);
  Resolve(handle, "VRX5_TransitFlushSelf", api.VRX5_TransitFlushSelf);
  Resolve(handle, "VRX5_TransitSend", api.VRX5_TransitSend);
  Resolve(handle, "VRX5_TransitRecv", api.VRX5_TransitRecv);
  return module;
}

Module::~Module() {
  if (api_.UnloadLib != nullptr) {
    api_.UnloadLib();
  }
  dlclose(handle_);
}

bool Module::Require(const char* name, std::string* error) const {
  if (Resolved(api_, name)) {
    return true;
  }
  *error = "module " + path_ + " has no entry point " + name;
  return false;
}

}  // namespace dravik::host
