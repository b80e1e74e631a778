#include "platform/ui/window_class.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/base/case_fold.h"
#include "platform/base/errors.h"

namespace {

using kvn::platform::fail_with;

struct class_record {
  ATOM atom;
  std::wstring folded_name;
  std::wstring name;
  WNDCLASSEXW data;
};

struct class_table {
  std::mutex lock;
  std::vector<class_record> classes;
  ATOM next_atom = 0xC000;  // the range of string atoms
};

// Never destroyed, so that lookups from exit handlers and static destructors work.
class_table& table() {
  static class_table* const instance = new class_table;
  return *instance;
}

// A class name pointer whose value fits in 16 bits is an atom.
bool is_atom(LPCWSTR name) { return reinterpret_cast<std::uintptr_t>(name) <= 0xFFFF; }

bool matches(const class_record& record, LPCWSTR name, const std::wstring& folded) {
  if (is_atom(name)) return record.atom == static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(name));
  return record.folded_name == folded;
}

// The record of `name` visible from `instance`: one registered by that instance
// first, then a global one. Called under the table's lock.
std::vector<class_record>::iterator find(class_table& t, LPCWSTR name, HINSTANCE instance) {
  const std::wstring folded = is_atom(name) ? std::wstring() : kvn::platform::fold_case(std::wstring_view(name));
  auto global = t.classes.end();
  for (auto it = t.classes.begin(); it != t.classes.end(); ++it) {
    if (!matches(*it, name, folded)) continue;
    if (it->data.hInstance == instance) return it;
    if ((it->data.style & CS_GLOBALCLASS) != 0 && global == t.classes.end()) global = it;
  }
  return global;
}

}  // namespace

ATOM RegisterClassExW(const WNDCLASSEXW* window_class) {
  if (window_class == nullptr || window_class->cbSize != sizeof(WNDCLASSEXW) || window_class->lpszClassName == nullptr ||
      is_atom(window_class->lpszClassName) || window_class->lpszClassName[0] == L'\0')
    return fail_with(ERROR_INVALID_PARAMETER, ATOM{0});
  class_table& t = table();
  std::lock_guard hold(t.lock);
  const std::wstring name(window_class->lpszClassName);
  const std::wstring folded = kvn::platform::fold_case(name);
  for (const class_record& record : t.classes) {
    if (record.folded_name != folded) continue;
    // A name may be registered once per instance, and a global class only once.
    if (record.data.hInstance == window_class->hInstance || (record.data.style & CS_GLOBALCLASS) != 0 ||
        (window_class->style & CS_GLOBALCLASS) != 0)
      return fail_with(ERROR_CLASS_ALREADY_EXISTS, ATOM{0});
  }
  if (t.next_atom == 0) return fail_with(ERROR_NOT_ENOUGH_MEMORY, ATOM{0});
  class_record record{t.next_atom++, folded, name, *window_class};
  t.classes.push_back(std::move(record));
  class_record& stored = t.classes.back();
  // Lookups answer with the caller's name pointer; no caller pointer is kept.
  stored.data.lpszClassName = nullptr;
  stored.data.lpszMenuName = nullptr;
  return stored.atom;
}

BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR class_name, LPWNDCLASSEXW window_class) {
  if (class_name == nullptr || window_class == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  class_table& t = table();
  std::lock_guard hold(t.lock);
  auto it = find(t, class_name, instance);
  if (it == t.classes.end()) return fail_with(ERROR_CLASS_DOES_NOT_EXIST, FALSE);
  const UINT size = window_class->cbSize;
  *window_class = it->data;
  window_class->cbSize = size;
  // The name pointer stays the caller's, as Windows returns it.
  window_class->lpszClassName = class_name;
  return TRUE;
}

BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE instance) {
  if (class_name == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  class_table& t = table();
  std::lock_guard hold(t.lock);
  auto it = find(t, class_name, instance);
  if (it == t.classes.end() || it->data.hInstance != instance) return fail_with(ERROR_CLASS_DOES_NOT_EXIST, FALSE);
  t.classes.erase(it);
  return TRUE;
}
