// The registry errors and the mapping of a failing status to them. The message
// of every error names the failed step, the key path and the value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/exceptions.h"
#include "framework/system/registry_key.h"

namespace kvn::registry {

// What a failing operation was doing: the step, the key path involved (none for
// a key given by handle) and the value name (empty when none).
struct error_context {
  std::wstring_view message;
  const key_path* key = nullptr;
  std::wstring_view value_name;
};

// "<message>[ (on [32-bit |64-bit ]path: <root>\<sub-key>)][ (on value: <name>)]".
std::wstring format_error_context(const error_context& context);

// The printed name of a predefined root; "<Unknown or opened key>" for others.
std::wstring_view root_name(HKEY root);

// Value types are stored as the registry's REG_ numbers.
constexpr DWORD to_value_type(DWORD type) noexcept { return type; }

namespace exceptions {

class registry_error : public kvn::exceptions::error {
 public:
  registry_error(int code, const std::wstring& message) : error(code, message) {}
  explicit registry_error(const std::wstring& message) : error(-1, message) {}
};

// Status 2: the key or value is missing.
class key_not_exists : public registry_error {
 public:
  explicit key_not_exists(const std::wstring& context)
      : registry_error(2, L"Registry key or value does not exist: " + context) {}
};

// Status 5.
class insufficient_permissions : public registry_error {
 public:
  explicit insufficient_permissions(const std::wstring& context)
      : registry_error(5, L"Insufficient registry permissions: " + context) {}
};

// Status 1018: the key behind an open handle was deleted.
class deleted_key : public registry_error {
 public:
  explicit deleted_key(const std::wstring& context)
      : registry_error(1018, L"Use of opened key which is scheduled for deletion: " + context) {}
};

// A value of another type than the reader expects.
class bad_type_queried : public registry_error {
 public:
  bad_type_queried(std::wstring_view value_name, DWORD expected, DWORD stored)
      : registry_error(L"Querying registry value (" + std::wstring(value_name) +
                       L"), but queried different type than expected"),
        expected_type(expected),
        stored_type(stored) {}
  DWORD expected_type;
  DWORD stored_type;
};

}  // namespace exceptions

// Returns when `status` is 0; otherwise throws key_not_exists (2),
// insufficient_permissions (5), deleted_key (1018) or registry_error with the
// status as its code, each with the context text.
void throw_registry_error(std::int32_t status, const error_context& context);

}  // namespace kvn::registry
