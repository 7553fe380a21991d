// Loading the protocol module: dlopen by path and every entry point resolved
// by its exported name. A module may lack some entry points (an older build,
// another vendor's plug-in); they stay null and Require() names the missing
// one when a caller needs it.
#pragma once

#include <memory>
#include <string>

#include "dravik.h"

namespace dravik::host {

struct EntryPoints {
  LibId* (*GetLibID)() = nullptr;
  void (*UnloadLib)() = nullptr;
  std::int32_t (*x03)(DeviceContext*, std::uint32_t, std::uint32_t) = nullptr;
  std::int32_t (*x04)(DeviceContext*, std::uint32_t, std::uint32_t) = nullptr;
  std::int32_t (*x14)(DeviceContext*, std::uint32_t, std::uint32_t, std::uint32_t,
                      std::uint32_t) = nullptr;
  std::int32_t (*x15)(DeviceContext*, std::uint32_t, std::uint32_t) = nullptr;
  std::int32_t (*x64)(DeviceContext*, std::uint32_t, std::uint32_t, std::uint32_t) = nullptr;
  std::int32_t (*VRX5_TransitOpenSelf)(DeviceContext*) = nullptr;
  std::int32_t (*VRX5_TransitCloseSelf)(DeviceContext*) = nullptr;
  std::int32_t (*VRX5_TransitFlushSelf)(DeviceContext*) = nullptr;
  std::int32_t (*VRX5_TransitSend)(DeviceContext*, Segment*, std::int32_t) = nullptr;
  std::int32_t (*VRX5_TransitRecv)(DeviceContext*, void*, std::int32_t, std::int32_t,
                                   std::int32_t*) = nullptr;
};

class Module {
 public:
  // Loads the module at `path` (RTLD_NOW | RTLD_LOCAL). On failure returns
  // null and sets *error: "cannot load module PATH: <loader's reason>".
  static std::unique_ptr<Module> Load(const std::string& path, std::string* error);

  // Calls UnloadLib when the module has it, then closes the module.
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const EntryPoints& api() const { return api_; }

  // True when the module exports `name` (one of the names above). Otherwise
  // false and *error reads "module PATH has no entry point NAME".
  bool Require(const char* name, std::string* error) const;

 private:
  Module(std::string path, void* handle) : path_(std::move(path)), handle_(handle) {}

  std::string path_;
  void* handle_ = nullptr;
  EntryPoints api_;
};

}  // namespace dravik::host
