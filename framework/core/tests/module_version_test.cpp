/*
 * Covers the check that compares the interface version a caller was built for with the one an
 * object reports, and the text of the error it throws. The sample types exist only to report
 * chosen version numbers. Exported objects also have the version of their common base compared.
 */
#include <gtest/gtest.h>

#include <string>

#include "framework/core/module_exportable.h"

namespace {

struct ISampleModule : kvn::ModuleInterfaceBase {
  virtual int Answer() = 0;
};

struct sample_module final : ISampleModule {
  int GetInterfaceVersion() const noexcept override { return 3; }
  int Answer() override { return 42; }
};

struct ISampleObject : kvn::InterfaceBase {};
struct old_base_object final : ISampleObject {
  int GetInterfaceBaseVersion() const noexcept override { return 1; }
  int GetInterfaceVersion() const noexcept override { return 4; }
};

TEST(module_versions, WrongModuleVersionReportsBothSides) {
  sample_module module;
  EXPECT_NO_THROW(kvn::CheckInterfaceVersion<ISampleModule>(module, 3));
  try {
    kvn::CheckInterfaceVersion<ISampleModule>(module, 2);
    FAIL();
  } catch (const kvn::WrongIfcVersion& e) {
    // Null stands for the program itself. Interface and implementation both live in it, so its
    // name appears on both sides of the message.
    std::string program = kvn::mi::module_file_name(kvn::mi::get_module_handle(nullptr));
    ASSERT_FALSE(program.empty());
    EXPECT_EQ(std::string(e.what()),
              "Wrong interface version implemented.\nModule: " + program +
                  "\n:\n\tInterface: (anonymous namespace)::ISampleModule\n\tVersion: 2\nModule: " + program +
                  "\n:\n\tImplementation: (anonymous namespace)::sample_module\n\tVersion: 3");
  }
}

TEST(module_versions, ExportedObjectBaseVersionIsChecked) {
  old_base_object object;
  EXPECT_EQ(object.GetExportableVersion(), 1);
  try {
    // The object's own version 4 matches, so the error can only come from the base: 2 is expected
    // and 1 is reported.
    kvn::CheckInterfaceVersion<ISampleObject>(object, 4);
    FAIL();
  } catch (const kvn::WrongIfcVersion& e) {
    EXPECT_NE(std::string(e.what()).find("\tInterface: kvn::InterfaceBase\n\tVersion: 2\n"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("\tVersion: 1"), std::string::npos);
  }
}

TEST(module_versions, ModuleDescription) {
  EXPECT_EQ(kvn::mi::GetModuleDescription("settings"), "settings");
  std::string described = kvn::mi::GetModuleDescription("");
  // rfind with position 0 tests for a prefix. The prefix is 8 characters long, so a greater size
  // means that a name follows it.
  ASSERT_EQ(described.rfind("Module: ", 0), 0u);
  EXPECT_GT(described.size(), 8u);
  EXPECT_EQ(kvn::mi::get_module_handle(nullptr), kvn::mi::get_module_handle(reinterpret_cast<const void*>(&kvn::mi::GetModuleDescription)));
}

}  // namespace
