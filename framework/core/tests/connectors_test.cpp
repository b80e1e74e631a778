/*
 * Checks that the program exports its storage and exit callback functions and that a module loaded
 * into the same process works through them. The first test looks at the export table; the next two
 * load the module and compare what it sees with what the program sees: one heap, one storage
 * block, one callback store. The remaining tests drive the callback store itself, on fresh
 * instances for order and failure and on the process-wide one for the program's own registration.
 * Tests that use the process-wide store compare its size with an earlier count, because other
 * entries may already be in it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "framework/core/connectors.h"
#include "framework/core/process_storage.h"
#include "platform/base/errors.h"
#include "platform/system/heap.h"
#include "platform/loader/module.h"
#include "testing/host_modules.h"

namespace {

using namespace kvn::storage;

const char* const kExports[] = {"kvn_process_storage_allocate_connector", "kvn_process_storage_deallocate_connector",
                                "on_korvane_dll_unload", "onexit_register_connector_korvane_2"};

// readlink does not terminate the buffer, so the string is built from the returned length. A
// failure (-1) gives an empty string instead of a huge size after the cast.
std::string program_path() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return std::string(path, length > 0 ? static_cast<std::size_t>(length) : 0);
}

TEST(ExportedConnectors, TheProgramExportsTheFourFunctionsAsDynamicSymbols) {
  std::FILE* pipe = popen(("nm -D --defined-only '" + program_path() + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string listing;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) listing.append(buffer, n);
  // pclose returns the status of the command, so a missing or failing nm is reported here and not
  // as four missing names.
  ASSERT_EQ(pclose(pipe), 0);
  for (const char* name : kExports) {
    // The space before and the newline after make this a whole-name match in the nm output; a
    // longer symbol that merely contains the name does not count.
    EXPECT_NE(listing.find(std::string(" ") + name + "\n"), std::string::npos) << name;
    // The same name must also resolve at run time, through the handle of the program itself (null
    // module name).
    EXPECT_NE(GetProcAddress(GetModuleHandleW(nullptr), name), nullptr) << name;
  }
}

// The test module, loaded through its Windows path on the host drive.
HMODULE load_storage_module() { return kvn::testing::load_host_module(KVN_STORAGE_MODULE_PATH); }

using kvn::testing::module_function;

TEST(ExportedConnectors, AModuleAllocatesThroughTheProgramsConnectorAndSharesItsStorage) {
  HMODULE module = load_storage_module();
  ASSERT_NE(module, nullptr) << GetLastError();
  EXPECT_TRUE(module_function<bool (*)()>(module, "storage_module_found_connectors")());

  // Allocated by the module on the process heap, freed by the program.
  void* block = module_function<void* (*)(SIZE_T)>(module, "storage_module_allocate")(64);
  ASSERT_NE(block, nullptr);
  // HeapSize succeeds only for a block of the heap it is given, so 64 proves both the heap and the
  // requested size.
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, block), 64u);
  EXPECT_TRUE(kvn_process_storage_deallocate_connector(GetProcessHeap(), 0, block));

  // One storage block: values set on either side are read on the other.
  EXPECT_EQ(module_function<void* (*)()>(module, "storage_module_block")(), &get_process_storage());
  int program_value = 1;
  int module_value = 2;
  // The value is stored under the type void*, the type the module's accessors use; the check for
  // int* at the end depends on this.
  set_value<void*>("test::shared", &program_value);
  auto get = module_function<void* (*)(const char*)>(module, "storage_module_get");
  auto set = module_function<void* (*)(const char*, void*)>(module, "storage_module_set");
  EXPECT_EQ(get("test::shared"), &program_value);
  // The module's setter returns the value it replaces, here the one the program has just stored.
  EXPECT_EQ(set("test::shared", &module_value), &program_value);
  EXPECT_EQ(get_value<void*>("test::shared"), &module_value);
  // The type must match exactly: a stored void* is not converted to int*, it throws.
  EXPECT_THROW(get_value<int*>("test::shared"), std::bad_cast);
}

TEST(ExportedConnectors, AModulesExitCallbackIsHeldByTheProgramsStoreUntilItsWrapperGoes) {
  HMODULE module = load_storage_module();
  ASSERT_NE(module, nullptr);
  int runs = 0;
  auto store = detail::get_on_exit_callback_store();
  const std::size_t before = store->pending_ids().size();
  ASSERT_TRUE(module_function<bool (*)(int*, unsigned)>(module, "storage_module_register_exit")(&runs, 1234));
  EXPECT_EQ(store->pending_ids().size(), before + 1);
  // Dropping the wrapper unregisters the callback without running it, so the count returns to its
  // start and runs stays 0.
  module_function<void (*)()>(module, "storage_module_drop_exit")();
  EXPECT_EQ(store->pending_ids().size(), before);
  EXPECT_EQ(runs, 0);
}

// With the from-address flag the second argument is an address inside the module, not a name. The
// reference count is left unchanged, so the handle needs no FreeLibrary.
HMODULE this_module() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&this_module), &self);
  return self;
}

TEST(OnExitCallbackStore, RunsByPriorityHighestFirstAndNewerFirstAmongEquals) {
  auto store = std::make_shared<detail::on_exit_callback_store>();
  std::vector<std::string> runs;
  auto first_five = store->add([&] { runs.push_back("first 5"); }, this_module(), 5);
  auto seven = store->add([&] { runs.push_back("7"); }, this_module(), 7);
  auto second_five = store->add([&] { runs.push_back("second 5"); }, this_module(), 5);
  // Cookies are numbered in order of registration, whatever the priority: 5, 7, 5 get consecutive
  // ids.
  EXPECT_EQ(first_five.id + 1, seven.id);
  store->run_all();
  // 7 is the highest priority; of the two entries with 5, the one added later runs first.
  EXPECT_EQ(runs, (std::vector<std::string>{"7", "second 5", "first 5"}));
  // Taken entries can still be removed by their cookies.
  store->Unregister(seven);
  // Unregister empties the cookie it is given, even when run_all has already taken the entry out
  // of the store.
  EXPECT_EQ(seven.id, 0);
}

TEST(OnExitCallbackStore, RemovedCallbacksDoNotRunAndAGoneModuleStopsTheRun) {
  auto store = std::make_shared<detail::on_exit_callback_store>();
  int runs = 0;
  auto removed = store->add([&] { ++runs; }, this_module(), 9);
  // No module is loaded at 0x1000, so this entry stands for a callback whose module has gone away.
  store->add([&] { ++runs; }, reinterpret_cast<HMODULE>(0x1000), 8);
  store->add([&] { ++runs; }, this_module(), 1);
  store->Unregister(removed);
  try {
    store->run_all();
    FAIL() << "no error";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "Provided module is invalid or already unloaded");
    EXPECT_EQ(e.code(), -1);
  }
  EXPECT_EQ(runs, 0);
  // The entry of priority 9 was unregistered and the one of priority 8 was taken out before its
  // module was found invalid. The error ended the run there, so only priority 1 is still pending.
  EXPECT_EQ(store->pending_ids().size(), 1u);
}

TEST(OnExitCallbackStore, ProgramsOwnRegistrationGoesThroughItsExport) {
  int runs = 0;
  auto store = detail::get_on_exit_callback_store();
  const std::size_t before = store->pending_ids().size();
  auto wrapper = register_on_exit_callback([&] { ++runs; }, this_module(), 3);
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(store->pending_ids().size(), before + 1);
  wrapper.reset();
  EXPECT_EQ(store->pending_ids().size(), before);
  EXPECT_EQ(runs, 0);
}

}  // namespace
