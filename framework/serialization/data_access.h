// Making and reading typed data through the binary serialization module.
#pragma once

#include <memory>
#include <string>

#include "framework/core/text_conversion.h"
#include "framework/serialization/bin_serialization_module.h"

namespace kvn::serialization {

// Sets `holder` to a new object of T's type name and returns its value for the
// caller to fill (the value becomes the object's valid form); null when the
// module makes nothing under that name or an object of another class (the holder
// then stays set). Throws the module's acquisition errors.
template <typename T>
T* MakeDataValue(std::shared_ptr<IDataHolder>& holder) {
  holder = AcquireBinSerializationModule()->CreateData(GetTypeName<T>());
  if (!holder) return nullptr;
  auto* data = dynamic_cast<ConcreteData<T>*>(holder->GetData());
  if (data == nullptr) return nullptr;
  return &data->MutableValue();
}

// The value held by `holder`, decoded first when needed; null for an empty
// holder or an object of another class. Decoding errors propagate.
template <typename T>
const T* DataValuePtr(const std::shared_ptr<const IDataHolder>& holder) {
  if (!holder) return nullptr;
  const auto* data = dynamic_cast<const ConcreteData<T>*>(holder->GetData());
  if (data == nullptr) return nullptr;
  return &data->Value();
}

// A "wstring" object holding `text`.
std::shared_ptr<IDataHolder> CreateWStringData(const std::wstring& text);

// The text of a "wstring" object, or of a "string" object converted from UTF-8
// into `buffer`; null for anything else.
const std::wstring* GetWStringValue(const std::shared_ptr<const IDataHolder>& holder, std::wstring& buffer);

}  // namespace kvn::serialization
