// A registry key of the product, read through the 32-bit view as the product's own
// 32-bit components see it.
#pragma once

#include "platform/registry/registry.h"

class CRegistryCalvex {
 public:
  CRegistryCalvex() = default;
  ~CRegistryCalvex();
  CRegistryCalvex(const CRegistryCalvex&) = delete;
  CRegistryCalvex& operator=(const CRegistryCalvex&) = delete;

  // Opens `path` below `parent` with `access`; the registry's status, 0 on success.
  LONG Open(HKEY parent, LPCWSTR path, REGSAM access);
  // Reads a REG_DWORD value; the registry's status (ERROR_INVALID_DATATYPE for another type).
  LONG QueryDWORDValue(LPCWSTR name, DWORD& value);
  void Close();

 private:
  HKEY m_key = nullptr;
};
