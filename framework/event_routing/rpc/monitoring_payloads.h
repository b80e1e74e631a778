// The payloads of the debugging requests that open and close monitoring channels
// and redirect requests: their input is a tuple of two or three narrow strings,
// their output a tuple of two or three ignored values (no content).
//
// Their type names cross processes and are the compiler's texts, for instance
// "class std::tuple<struct std::_Ignore const ,struct std::_Ignore const >"; the
// serialization layer's type names produce them. Binary forms: the strings back
// to back (u32 length and bytes each); the ignored tuples are the empty blob.
// JSON forms: an array of the strings; [null, null] and [null, null, null] (the
// ignored elements are not examined when read).
#pragma once

#include <string>
#include <tuple>
#include <type_traits>

namespace kvn::event_routing::rpc {

// The value type of `std::ignore` as a tuple element.
using ignored_value = const std::remove_cv_t<decltype(std::ignore)>;

// (path mask, copy path) of the request and snowball start and stop requests;
// (path mask, path prefix) of the redirect request.
using monitoring_request_args = std::tuple<std::string, std::string>;
// (channel, path mask, copy path) of the channel event start and stop requests.
using monitoring_channel_args = std::tuple<std::string, std::string, std::string>;
// The answer of the request and snowball start and stop requests.
using monitoring_request_answer = std::tuple<ignored_value, ignored_value>;
// The answer of the channel event start and stop requests.
using monitoring_channel_answer = std::tuple<ignored_value, ignored_value, ignored_value>;

// Registers the four payload types with the binary serialization and JSON
// conversion modules, once per process (the process-wide type registrations keep
// them); threads that arrive together register once.
void RegisterMonitoringPayloadTypes();

}  // namespace kvn::event_routing::rpc
