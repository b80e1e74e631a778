/*
 * Asks the settings service for a property of a given type. Each typed ReadFromService overload
 * picks a request name and an answer type; the shared template then checks the path, sends the
 * request with its timeout and unpacks the answer. The dispatcher's remote getters forward to
 * these overloads, so both entry points behave alike. No state is kept between calls.
 */
#include "framework/settings/src/rpc/remote_reads.h"

#include <utility>

#include "framework/core/exceptions.h"
#include "framework/event_routing/request.h"
#include "framework/event_routing/routing_parameters.h"
#include "framework/settings/src/property/property_dispatcher.h"
#include "framework/settings/src/property/settings_requests.h"

namespace kvn::settings {
namespace {

// Output is the answer type of the request, with `code` and `value` members; that value must be
// assignable to T. A further value type needs its own answer type, request name and overload
// below.
template <typename Output, typename T>
std::int32_t AskService(const char* request, const PropertyPath& path, T& value) {
  if (!path.IsValid()) throw kvn::exceptions::property_error(4317, "Path is not valid");
  GetPropertyOrDefaultInput input;
  input.path = path.GetPath();
  // The service may be busy or gone: its endpoint's answer is waited for this long.
  kvn::event_routing::RoutingParameters params;
  kvn::event_routing::SetRoutingParameter(params, "rpc_call_timeout_ms", kRemoteReadTimeoutMs);
  Output answer =
      kvn::event_routing::Request<Output, GetPropertyOrDefaultInput>::SendRequest(request, input, params);
  // On any other code the answer's value is dropped, so a default the caller put into `value`
  // beforehand survives. The move spares copying a long text or blob, and `code` is a separate
  // member that stays readable after it.
  if (answer.code == 0) value = std::move(answer.value);
  return answer.code;
}

}  // namespace

std::int32_t ReadFromService(const PropertyPath& path, std::int32_t& value) {
  return AskService<GetPropertyOrDefaultInt32Output>(kGetPropertyOrDefaultInt32Request, path, value);
}

std::int32_t ReadFromService(const PropertyPath& path, std::int64_t& value) {
  return AskService<GetPropertyOrDefaultInt64Output>(kGetPropertyOrDefaultInt64Request, path, value);
}

std::int32_t ReadFromService(const PropertyPath& path, std::wstring& value) {
  return AskService<GetPropertyOrDefaultStringOutput>(kGetPropertyOrDefaultStringRequest, path, value);
}

std::int32_t ReadFromService(const PropertyPath& path, std::vector<std::wstring>& value) {
  return AskService<GetPropertyOrDefaultStringVectorOutput>(kGetPropertyOrDefaultStringVectorRequest, path, value);
}

std::int32_t ReadFromService(const PropertyPath& path, std::vector<std::uint8_t>& value) {
  return AskService<GetPropertyOrDefaultBlobOutput>(kGetPropertyOrDefaultBlobRequest, path, value);
}

// The type of `value` selects the ReadFromService overload, so an int32 variable sends the int32
// request.
std::int32_t PropertyDispatcher::GetPropertyOrDefaultRemote(const PropertyPath& path, std::int32_t& value) {
  return ReadFromService(path, value);
}

std::int32_t PropertyDispatcher::GetPropertyOrDefaultRemote(const PropertyPath& path, std::int64_t& value) {
  return ReadFromService(path, value);
}

std::int32_t PropertyDispatcher::GetPropertyOrDefaultRemote(const PropertyPath& path, std::wstring& value) {
  return ReadFromService(path, value);
}

std::int32_t PropertyDispatcher::GetPropertyOrDefaultRemote(const PropertyPath& path,
                                                            std::vector<std::wstring>& value) {
  return ReadFromService(path, value);
}

std::int32_t PropertyDispatcher::GetPropertyOrDefaultRemote(const PropertyPath& path,
                                                            std::vector<std::uint8_t>& value) {
  return ReadFromService(path, value);
}

}  // namespace kvn::settings
