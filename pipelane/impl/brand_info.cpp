/*
 * Publishes the product's brand id and name to other processes through a named shared-memory
 * section. Init creates or opens the section and maps it; Fill writes the contents only when this
 * call made it. The handle and the view sit in one process-wide record, and whenever its lock is
 * free they are either both set or both null.
 */
#include "pipelane/impl/brand_info.h"

#include <cstring>
#include <mutex>
#include <string>

#include "pipelane/impl/ipc_log.h"
#include "pipelane/impl/product_registry.h"
#include "pipelane/impl/sec_attrib.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/io_object.h"
#include "platform/system/file_mapping.h"
#include "platform/base/utf16.h"

namespace pipelane {
namespace {

constexpr const wchar_t* kBrandBlockName = L"Global\\SkyholdBrandInfo";
constexpr std::u16string_view kDefaultProductName = u"Fleetward";
constexpr DWORD kAllAccess = 0xF001F;

struct BrandBlock {
  std::mutex lock;
  HANDLE section = nullptr;
  void* view = nullptr;
};

BrandBlock& Block() {
  static BrandBlock* block = new BrandBlock();
  return *block;
}

void CopyName(BRAND_INFO& info, std::u16string_view name) {
  // The array takes 160 bytes, so 160 / 2 - 1 = 79 units remain beside the terminator: a name of
  // 100 units is cut to 79 and ended at index 79.
  constexpr std::size_t limit = sizeof info.productName / sizeof info.productName[0] - 1;
  if (name.size() > limit) name = name.substr(0, limit);
  std::memcpy(info.productName, name.data(), name.size() * sizeof(char16_t));
  info.productName[name.size()] = u'\0';
}

void Fill(void* view) {
  BRAND_INFO info;
  // Zeroed first, so the reserved field, the rest of the name array and an id that can't be read
  // stay 0.
  std::memset(&info, 0, sizeof info);
  if (auto id = BrandId()) info.brandId = *id;
  if (auto name = ProductName())
    CopyName(info, kvn::platform::to_utf16(*name));
  else
    CopyName(info, kDefaultProductName);
  std::memcpy(view, &info, sizeof info);
}

}  // namespace

bool InitBrandInfo() {
  BrandBlock& block = Block();
  std::lock_guard guard(block.lock);
  if (block.section != nullptr && block.view != nullptr) return true;
  CSecAttrib attributes;
  block.section = CreateFileMappingW(INVALID_HANDLE_VALUE, attributes.SecurityAttributes(), PAGE_READWRITE, 0,
                                     sizeof(BRAND_INFO), kBrandBlockName);
  // Read before another call can replace it: creating a name that exists still yields a handle,
  // and only this code tells the two cases apart.
  const DWORD created = GetLastError();
  const bool existed = block.section != nullptr && created == ERROR_ALREADY_EXISTS;
  if (existed) {
    CloseHandle(block.section);
    block.section = OpenFileMappingW(kAllAccess, FALSE, kBrandBlockName);
  }
  if (block.section == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
    // Only a block of this account can be trusted to say what this product is.
    WriteIpcLog("The brand information block belongs to another account; it is not used");
  }
  if (block.section != nullptr) block.view = MapViewOfFile(block.section, FILE_MAP_WRITE, 0, 0, sizeof(BRAND_INFO));
  if (block.section != nullptr && block.view != nullptr) {
    if (!existed) Fill(block.view);
    return true;
  }
  // Reached also with a section that could not be mapped; both fields go back to null so that a
  // later call starts afresh.
  if (block.view != nullptr) UnmapViewOfFile(block.view);
  if (block.section != nullptr) CloseHandle(block.section);
  block.view = nullptr;
  block.section = nullptr;
  return false;
}

void ReleaseBrandInfo() {
  BrandBlock& block = Block();
  std::lock_guard guard(block.lock);
  if (block.view != nullptr) UnmapViewOfFile(block.view);
  if (block.section != nullptr) CloseHandle(block.section);
  block.view = nullptr;
  block.section = nullptr;
}

}  // namespace pipelane
