/*
 * Checks how window classes are registered, looked up and removed through the Win32 calls. Each
 * test fills a WNDCLASSEXW with make_class, registers it, and queries it by name, atom or
 * instance, reading GetLastError after the calls that are refused. Registrations outlive a test,
 * so a test that registers a class also unregisters it before it ends.
 */
#include <gtest/gtest.h>

#include "platform/base/errors.h"
#include "platform/loader/module.h"
#include "platform/ui/window_class.h"

namespace {

// No window is made here, so this never runs; its address gives the lookup a procedure to compare
// with.
LRESULT unused_procedure(HWND, UINT, WPARAM, LPARAM) { return 0; }

// Fields not set here stay zero. The struct holds the name pointer itself, so the string must
// outlive its use; the callers pass literals.
WNDCLASSEXW make_class(LPCWSTR name, HINSTANCE instance, UINT style = 0) {
  WNDCLASSEXW c{};
  c.cbSize = sizeof(WNDCLASSEXW);
  c.style = style;
  c.lpfnWndProc = &unused_procedure;
  c.hInstance = instance;
  c.lpszClassName = name;
  return c;
}

TEST(WindowClass, RegisteredClassIsFoundByNameInAnyCaseAndByAtomForItsInstanceOnly) {
  HINSTANCE program = GetModuleHandleW(nullptr);
  // A made-up instance value: the test uses it only as a second key and never reads through it.
  auto* other = reinterpret_cast<HINSTANCE>(0x10000);
  WNDCLASSEXW c = make_class(L"Kvn.Test.Class", program);
  c.cbClsExtra = 16;
  ATOM atom = RegisterClassExW(&c);
  ASSERT_NE(atom, 0);

  WNDCLASSEXW found{};
  found.cbSize = sizeof(found);
  ASSERT_TRUE(GetClassInfoExW(program, L"KVN.TEST.CLASS", &found));
  EXPECT_EQ(found.lpfnWndProc, &unused_procedure);
  EXPECT_EQ(found.cbClsExtra, 16);
  // An atom is passed in place of the name, as a small integer cast to the pointer type.
  ASSERT_TRUE(GetClassInfoExW(program, reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(atom)), &found));

  SetLastError(0);
  EXPECT_FALSE(GetClassInfoExW(other, L"Kvn.Test.Class", &found));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);

  // The same name again for the same instance is refused; another instance may have its own.
  EXPECT_EQ(RegisterClassExW(&c), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  WNDCLASSEXW second = make_class(L"kvn.test.class", other);
  EXPECT_NE(RegisterClassExW(&second), 0);

  EXPECT_TRUE(UnregisterClassW(L"Kvn.Test.Class", program));
  EXPECT_FALSE(GetClassInfoExW(program, L"Kvn.Test.Class", &found));
  EXPECT_TRUE(GetClassInfoExW(other, L"Kvn.Test.Class", &found));
  EXPECT_TRUE(UnregisterClassW(L"Kvn.Test.Class", other));
}

TEST(WindowClass, GlobalClassIsFoundFromEveryInstance) {
  WNDCLASSEXW c = make_class(L"Kvn.Test.Global", GetModuleHandleW(nullptr), CS_GLOBALCLASS);
  ASSERT_NE(RegisterClassExW(&c), 0);
  WNDCLASSEXW found{};
  EXPECT_TRUE(GetClassInfoExW(reinterpret_cast<HINSTANCE>(0x20000), L"kvn.test.global", &found));
  // A global class holds its name for other instances too, so this local registration is refused.
  WNDCLASSEXW local = make_class(L"Kvn.Test.Global", reinterpret_cast<HINSTANCE>(0x20000));
  EXPECT_EQ(RegisterClassExW(&local), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  // Classes belong to the process: the next test (or repetition) finds the name free.
  EXPECT_TRUE(UnregisterClassW(L"Kvn.Test.Global", GetModuleHandleW(nullptr)));
  EXPECT_FALSE(GetClassInfoExW(reinterpret_cast<HINSTANCE>(0x20000), L"kvn.test.global", &found));
}

TEST(WindowClass, BadRegistrationsFailWithInvalidParameter) {
  WNDCLASSEXW wrong_size = make_class(L"Kvn.Test.Bad", nullptr);
  wrong_size.cbSize = 48;
  WNDCLASSEXW no_name = make_class(nullptr, nullptr);
  WNDCLASSEXW empty_name = make_class(L"", nullptr);
  // Each entry breaks one rule and otherwise keeps what make_class filled in.
  for (const WNDCLASSEXW* c : {&wrong_size, &no_name, &empty_name}) {
    SetLastError(0);
    EXPECT_EQ(RegisterClassExW(c), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

}  // namespace
