// The product's registry values that Pipelane reads, with their defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pipelane {

// The product's root key path ("RR"), read until a read succeeds; the default meanwhile.
std::wstring ProductRootKeyPath();
// The product's key path ("RK").
std::wstring ProductKeyPath();
// The root key path, a backslash unless it ends with one, and "Wardrun"; built once.
std::wstring RuntimeKeyPath();
// The product name for the brand block ("PN"), at most 80 characters; nullopt when unreadable.
std::optional<std::wstring> ProductName();
// The brand id ("BID" under the product key); nullopt when unreadable.
std::optional<std::uint32_t> BrandId();

}  // namespace pipelane
