/*
 * Implements length-prefixed strings, VARIANT clearing and a per-thread apartment count. A BSTR
 * points at its first character, just past a 4-byte length, so freeing or measuring one steps back
 * over that prefix.
 */
#include "platform/net/com.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

struct apartment {
  int count = 0;
  DWORD model = 0;
};

thread_local apartment t_apartment;

}  // namespace

// With 4-byte characters, a length of 3 takes 4 + 4 * 4 = 20 bytes and stores 12, leaving out the
// terminator. Null text gives a zero-filled string.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  auto* block = static_cast<std::uint32_t*>(std::malloc(sizeof(std::uint32_t) + (length + 1) * sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  *block = static_cast<std::uint32_t>(length * sizeof(OLECHAR));
  BSTR out = reinterpret_cast<BSTR>(block + 1);
  if (text) std::wmemcpy(out, text, length);
  else std::wmemset(out, 0, length);
  out[length] = 0;
  return out;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text)));
}

void SysFreeString(BSTR text) {
  if (text) std::free(reinterpret_cast<std::uint32_t*>(text) - 1);
}

UINT SysStringLen(BSTR text) {
  return text ? reinterpret_cast<std::uint32_t*>(text)[-1] / sizeof(OLECHAR) : 0;
}

void VariantInit(VARIANT* value) {
  if (value) std::memset(value, 0, sizeof(*value));
}

HRESULT VariantClear(VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
  std::memset(value, 0, sizeof(*value));
  return S_OK;
}

HRESULT CoInitializeEx(LPVOID, DWORD co_init) {
  const DWORD model = co_init & COINIT_APARTMENTTHREADED;
  apartment& a = t_apartment;
  // S_FALSE counts too and needs its own CoUninitialize. Once the count is back at 0, the thread
  // may choose the other model.
  if (a.count > 0) {
    if (a.model != model) return RPC_E_CHANGED_MODE;
    ++a.count;
    return S_FALSE;
  }
  a.model = model;
  a.count = 1;
  return S_OK;
}

void CoUninitialize() {
  if (t_apartment.count > 0) --t_apartment.count;
}
