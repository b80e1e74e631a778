/*
 * Makes wide-string data objects and reads text back from wide or narrow ones, choosing by the
 * object's class.
 */
#include "framework/serialization/data_access.h"

namespace kvn::serialization {

std::shared_ptr<IDataHolder> CreateWStringData(const std::wstring& text) {
  std::shared_ptr<IDataHolder> holder;
  // Without a value the text is dropped, and the holder returned may be null or hold another
  // class.
  if (std::wstring* value = MakeDataValue<std::wstring>(holder)) *value = text;
  return holder;
}

const std::wstring* GetWStringValue(const std::shared_ptr<const IDataHolder>& holder, std::wstring& buffer) {
  if (!holder) return nullptr;
  IData* data = holder->GetData();
  // Points into the data object, leaving buffer untouched; the narrow case points at buffer
  // instead.
  if (const auto* wide = dynamic_cast<const wstring_data_t*>(data)) return &wide->Value();
  if (const auto* narrow = dynamic_cast<const string_data_t*>(data)) {
    const std::string& text = narrow->Value();
    buffer = kvn::to_wide(text.data(), static_cast<std::ptrdiff_t>(text.size()), 65001);
    return &buffer;
  }
  return nullptr;
}

}  // namespace kvn::serialization
