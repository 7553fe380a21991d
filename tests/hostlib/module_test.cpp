// Loading a module by path and resolving its entry points by name.
#include "hostlib/module.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <utility>

namespace dravik::host {
namespace {

TEST(Module, AMissingFileIsAnErrorNamingIt) {
  std::string error;
  EXPECT_EQ(Module::Load("/nonexistent/L-Dravik.so", &error), nullptr);
  EXPECT_EQ(error.rfind("cannot load module /nonexistent/L-Dravik.so: ", 0), 0U) << error;
}

TEST(Module, AFileThatIsNoModuleIsAnError) {
  std::string error;
  EXPECT_EQ(Module::Load("/etc/hostname", &error), nullptr);
  EXPECT_EQ(error.rfind("cannot load module /etc/hostname: ", 0), 0U) << error;
}

// A FIFO (or a folder) is refused at once: opening a FIFO would wait for a
// writer. Should it wait, the test opens the other end to end it.
TEST(Module, AFileThatIsNotRegularIsRefusedWithoutWaiting) {
  gchar* dir = g_dir_make_tmp("dravik-module-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  const std::string fifo = std::string(dir) + "/L-Dravik.so";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto loading = std::async(std::launch::async, [&fifo] {
    std::string error;
    const bool loaded = Module::Load(fifo, &error) != nullptr;
    return std::make_pair(loaded, error);
  });
  if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ADD_FAILURE() << "loading a FIFO waited for a writer";
    loading.wait();
    close(writer);
  } else {
    const auto [loaded, error] = loading.get();
    EXPECT_FALSE(loaded);
    EXPECT_EQ(error, "cannot load module " + fifo + ": not a regular file");
  }
  std::string error;
  EXPECT_EQ(Module::Load(dir, &error), nullptr);
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  unlink(fifo.c_str());
  rmdir(dir);
  g_free(dir);
}

TEST(Module, AMissingEntryPointIsNamedWhenItIsNeeded) {
  std::string error;
  auto module = Module::Load(DRAVIK_STUB_MODULE_PATH, &error);
  ASSERT_NE(module, nullptr) << error;
  EXPECT_TRUE(module->Require("GetLibID", &error));
  EXPECT_TRUE(module->Require("x03", &error));
  EXPECT_NE(module->api().x03, nullptr);
  EXPECT_EQ(module->api().x14, nullptr);
  for (const char* name : {"x04", "x14", "x15", "x64", "VRX5_TransitOpenSelf", "VRX5_TransitSend",
                           "VRX5_TransitRecv"}) {
    EXPECT_FALSE(module->Require(name, &error));
    EXPECT_EQ(error,
              std::string("module ") + DRAVIK_STUB_MODULE_PATH + " has no entry point " + name);
  }
}

TEST(Module, GetLibIdThroughTheRealModule) {
  std::string error;
  auto module = Module::Load(DRAVIK_MODULE_PATH, &error);
  ASSERT_NE(module, nullptr) << error;
  ASSERT_TRUE(module->Require("GetLibID", &error)) << error;
  ASSERT_TRUE(module->Require("UnloadLib", &error)) << error;
  LibId* id = module->api().GetLibID();
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->record_size, 106U);
  EXPECT_EQ(id->flags, 0x02);
  EXPECT_EQ(id->library_number, 114);
  EXPECT_EQ(id->type >> 4, 2);
  EXPECT_EQ(id->date_stamp, 4122012U);
  EXPECT_EQ(id->word16, 1);
  EXPECT_EQ(id->word18, 3);
  EXPECT_STREQ(id->name, "Dravik Logical Protocol");
  EXPECT_STREQ(id->short_name, "Dravik");
  g_free(id);
}

}  // namespace
}  // namespace dravik::host
