/*
 * Holds at most one open registry key: Open closes the previous one first, and the destructor
 * closes the last.
 */
#include "pipelane/util/registry_calvex.h"

#include "platform/base/errors.h"

CRegistryCalvex::~CRegistryCalvex() { Close(); }

LONG CRegistryCalvex::Open(HKEY parent, LPCWSTR path, REGSAM access) {
  Close();
  const LONG status = RegOpenKeyExW(parent, path, 0, access | KEY_WOW64_32KEY, &m_key);
  // Keeps a failed open from leaving a handle that Close would release.
  if (status != ERROR_SUCCESS) m_key = nullptr;
  return status;
}

LONG CRegistryCalvex::QueryDWORDValue(LPCWSTR name, DWORD& value) {
  if (m_key == nullptr) return ERROR_INVALID_HANDLE;
  DWORD type = 0;
  DWORD data = 0;
  DWORD bytes = sizeof data;
  const LONG status = RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &bytes);
  if (status != ERROR_SUCCESS) return status;
  // `value` is assigned only after this check, so callers keep their default on failure.
  if (type != REG_DWORD || bytes != sizeof data) return ERROR_INVALID_DATATYPE;
  value = data;
  return ERROR_SUCCESS;
}

void CRegistryCalvex::Close() {
  if (m_key != nullptr) RegCloseKey(m_key);
  m_key = nullptr;
}
