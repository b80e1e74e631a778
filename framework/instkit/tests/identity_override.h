// Test helpers: a running identity chosen by the test, files and registry values
// of the test's machine.
#pragma once

#include <optional>
#include <string>

#include "framework/core/text_conversion.h"
#include "framework/instkit/product_identity.h"
#include "framework/system/files.h"
#include "framework/system/registry.h"

namespace kvn::instkit_tests {

// Makes get_product_identity return the record of `product_id` while it lives.
class scoped_identity {
 public:
  // The record comes from build_identity, which reads the registry for some brands, so a test that
  // depends on halcyne_enabled passes it explicitly. With nullopt the flag stays as build_identity
  // found it.
  explicit scoped_identity(const std::wstring& product_id, std::optional<bool> halcyne_enabled = std::nullopt,
                           const std::wstring& module_id = L"")
      : identity_(product_info::detail::build_identity(product_id, module_id)) {
    if (halcyne_enabled) identity_.halcyne_enabled = *halcyne_enabled;
    // The override is the address of the member, not a copy, so this object must outlive every use
    // of the identity it provides.
    product_info::detail::set_identity_override(&identity_);
  }
  // Clears the override to null rather than putting back an earlier one, so keep one instance
  // alive at a time.
  ~scoped_identity() { product_info::detail::set_identity_override(nullptr); }
  // A copy's destructor would clear the override while the first object still lives.
  scoped_identity(const scoped_identity&) = delete;
  scoped_identity& operator=(const scoped_identity&) = delete;

 private:
  product_info::ProductIdentity identity_;
};

inline void write_text_file(const std::wstring& path, const std::string& text) {
  files::set_file_content(path, text.data(), text.size());
}

// The byte count includes the terminating NUL: "c" is stored as two WCHARs. `view` selects the
// registry view, such as KEY_WOW64_32KEY.
inline void set_string(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& text,
                       REGSAM view = 0) {
  registry::set_value(registry::key_vessel(root, key, view), name, text.c_str(),
                      static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)), REG_SZ);
}

inline void set_dword(HKEY root, const std::wstring& key, const wchar_t* name, std::uint32_t value) {
  registry::set_value(registry::key_vessel(root, key), name, &value, sizeof value, REG_DWORD);
}

inline std::string narrow(const std::wstring& text) { return to_narrow(text); }

}  // namespace kvn::instkit_tests
