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

// Every entry point's exported name beside its slot in EntryPoints: the one
// list that loading and lookup by name both walk. `Api` is EntryPoints or
// const EntryPoints.
template <typename Api, typename Visit>
void ForEachEntryPoint(Api& api, Visit visit) {
  visit("GetLibID", api.GetLibID);
  visit("UnloadLib", api.UnloadLib);
  visit("x03", api.x03);
  visit("x04", api.x04);
  visit("x14", api.x14);
  visit("x15", api.x15);
  visit("x64", api.x64);
  visit("VRX5_TransitOpenSelf", api.VRX5_TransitOpenSelf);
  visit("VRX5_TransitCloseSelf", api.VRX5_TransitCloseSelf);
  visit("VRX5_TransitFlushSelf", api.VRX5_TransitFlushSelf);
  visit("VRX5_TransitSend", api.VRX5_TransitSend);
  visit("VRX5_TransitRecv", api.VRX5_TransitRecv);
}

bool Resolved(const EntryPoints& api, const char* name) {
  bool present = false;
  ForEachEntryPoint(api, [&](const char* entry, const auto& slot) {
    if (std::strcmp(entry, name) == 0) {
      present = slot != nullptr;
    }
  });
  return present;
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
  ForEachEntryPoint(module->api_,
                    [handle](const char* name, auto& slot) { Resolve(handle, name, slot); });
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
