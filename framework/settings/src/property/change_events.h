// The events of the change notification between the settings service and its
// clients, with their payload types. The payloads' type names (the compiler's
// names of the types) and binary forms cross processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "framework/settings_accessor/value.h"

namespace kvn::settings {

inline constexpr const char* kAnnounceRegisteredNotificationsEvent = "app.settings.AnnounceRegisteredNotifications";
inline constexpr const char* kAnnounceRegisteredNotifications2Event = "app.settings.AnnounceRegisteredNotifications2";
inline constexpr const char* kServerReadyEvent = "app.settings.ServerReady";
inline constexpr const char* kPropertyChangedEvent = "app.settings.PropertyChanged";
inline constexpr const char* kPropertyChangedValueEvent = "app.settings.PropertyChangedValue";
inline constexpr const char* kEndpointInitializedEvent = "event_routing.rpc.endpoint.initialized";

// The settings value as it travels: the alternatives of kvn::settings_lite::Value
// in the same order, bytes as std::byte.
using WireValue = std::variant<std::monostate, bool, std::int32_t, std::int64_t, std::uint32_t, std::uint64_t,
                               std::string, std::wstring, std::vector<std::wstring>, std::vector<std::byte>>;

// Announcements: the path texts a client watches.
using AnnouncePayload = std::tuple<std::vector<std::wstring>>;
// ServerReady carries nothing.
using ServerReadyPayload = std::tuple<>;
// PropertyChangedValue: the path text and the new value (no attribute byte).
using PropertyChangedValuePayload = std::tuple<std::wstring, WireValue>;

WireValue ToWireValue(const kvn::settings_lite::Value& value);
kvn::settings_lite::Value FromWireValue(const WireValue& value);

// Most paths the service keeps from the clients' announcements per watch list;
// announced paths beyond it are dropped (and logged).
inline constexpr std::size_t kMaxAnnouncedPaths = 1024;

}  // namespace kvn::settings
