// Loads the built module the way a host does and calls it by name.
#include <dlfcn.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <cstring>

#include "dravik.h"

namespace {

class ModuleLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(DRAVIK_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      dlclose(handle_);
    }
  }
  void* handle_ = nullptr;
};

TEST_F(ModuleLoad, ResolvesEveryEntryPointByName) {
  for (const char* name :
       {"GetLibID", "UnloadLib", "x03", "x04", "x14", "x15", "x64", "VRX5_TransitOpenSelf",
        "VRX5_TransitCloseSelf", "VRX5_TransitFlushSelf", "VRX5_TransitSend", "VRX5_TransitRecv"}) {
    EXPECT_NE(dlsym(handle_, name), nullptr) << name;
  }
  for (const char* internal : {"Crc16", "CheckFrame", "MemoryManagerResize", "TalkBase"}) {
    EXPECT_EQ(dlsym(handle_, internal), nullptr) << internal;
  }
}

TEST_F(ModuleLoad, GetLibIdThroughTheLoadedModule) {
  using GetLibIdFn = LibId* (*)();
  auto get = reinterpret_cast<GetLibIdFn>(dlsym(handle_, "GetLibID"));
  ASSERT_NE(get, nullptr);
  LibId* id = get();
  EXPECT_EQ(id->record_size, 106U);
  EXPECT_EQ(id->library_number, 114);
  EXPECT_STREQ(id->short_name, "Dravik");
  g_free(id);
}

}  // namespace
