// Locations, enumeration, the integration switch and the six "app.settings."
// request handlers of the service role.
#include <string>
#include <utility>

#include "framework/core/exceptions.h"
#include "framework/core/srw_guards.h"
#include "framework/event_routing/request.h"
#include "framework/event_routing/request_router.h"
#include "framework/event_routing/typed_handlers.h"
#include "framework/log/log.h"
#include "framework/serialization/type_registration.h"
#include "framework/settings/src/property/property_dispatcher.h"
#include "framework/settings/src/property/settings_module.h"
#include "framework/settings/src/rpc/remote_reads.h"
#include "platform/processes/waitable_process.h"

namespace kvn::settings {

using kvn::event_routing::RoutingParameters;
using kvn::threading::srw_exclusive_lock;

namespace {

// Resolves property texts to store locations, lists the properties under a path and answers reads
// and enumerations that arrive as requests. SettingsModule stores a new mode and then calls
// UpdateIntegration, which creates or destroys the cache and adds or drops the request handlers. A
// request passes the mode check, then the store type check if another process sent it, and then
// reaches an On... method that calls the same dispatcher's read or Enumerate. Enumerate may itself
// ask the service first and falls back to the store server.
constexpr const char* kSourceFile = "framework\\settings\\src\\property\\PropertyDispatcher";

// Names the place of a registration: Description(120) gives the source path followed by "(120)".
std::string Description(int line) { return std::string(kSourceFile) + "(" + std::to_string(line) + ")"; }

// Requests from other processes are answered only for the product's own stores;
// the rest is left unprocessed, so that the asking client reads locally.
bool AnswersForOtherProcess(const std::wstring& text) {
  const PropertyPath path(text);
  return path.Type() == StoreType(1) || path.Type() == StoreType(2);
}

// Wraps one On... member as an untyped request handler. The closure keeps the raw dispatcher
// pointer, so the registration has to end before the dispatcher does; the cookies in registrations
// tie the two together. Input must have a path member, because the store check reads value->path.
template <typename Input, typename Output>
kvn::event_routing::RequestHandlerFunction SettingsRequestHandler(PropertyDispatcher* dispatcher,
                                                                  void (PropertyDispatcher::*member)(const Input&,
                                                                                                     Output&)) {
  auto typed = kvn::event_routing::CustomRequestHandler<Input, Output>(
      [dispatcher, member](const Input& input, Output& output) { (dispatcher->*member)(input, output); });
  // Returning false reports the request as unprocessed, which is different from an answer with an
  // error code: a client that gets a code takes it as the result.
  return [dispatcher, typed = std::move(typed)](const std::string& path, const kvn::event_routing::DataHolderPtr& input,
                                    kvn::event_routing::MutableDataHolderPtr& output,
                                    kvn::event_routing::MutableDataHolderPtr& error, const RoutingParameters& params) {
    // While the mode is switched away from the service role the handlers are
    // still registered for a moment; a read in the client mode would ask them
    // again from inside them. Left unprocessed, the asker reads locally.
    if (!ModeIsService(dispatcher->module->GetIntegrationMode())) return false;
    // Requests from this process skip the store type check and may name a store of another type.
    if (IsRequestFromOtherProcess(params)) {
      // A null pointer means the holder gave no Input to look at; the store check is then skipped
      // and typed deals with the holder.
      const Input* value = kvn::serialization::DataValuePtr<Input>(input);
      if (value != nullptr && !AnswersForOtherProcess(value->path)) return false;
    }
    return typed(path, input, output, error, params);
  };
}

// Both types are registered before the handler, so a request that arrives at once finds them
// known. The caller must keep the returned cookie, since the registration lasts only as long as it
// does.
template <typename Input, typename Output>
std::shared_ptr<kvn::tasklib::keep_registered> RegisterSettingsRequest(
    PropertyDispatcher* dispatcher, const char* path, void (PropertyDispatcher::*member)(const Input&, Output&),
    int line) {
  kvn::serialization::RegisterTypeForProcess<Input, 1>();
  kvn::serialization::RegisterTypeForProcess<Output, 1>();
  return kvn::event_routing::RegisterRequestHandler(path, 0, SettingsRequestHandler(dispatcher, member),
                                                    Description(line));
}

}  // namespace

bool IsRequestFromOtherProcess(const RoutingParameters& params) {
  // A sender id decides alone: if it equals the current process id the answer is false, even when
  // endpoint markers are present too.
  const auto sender = params.find("rpc_sender_process");
  if (sender != params.end()) return sender->second.numValue != static_cast<std::int64_t>(GetCurrentProcessId());
  // Delivered by an RPC endpoint without the sender's process id.
  for (const char* marker : {"rpc_receiver_endpoint_id", "rpc_receiver_endpoint_name", "rpc_sender_endpoint_name"})
    if (params.count(marker) != 0) return true;
  // Neither a sender id nor an endpoint marker: the request was made inside this process.
  return false;
}

// Takes raw text, so it converts to the product's path form and rejects an unknown store type
// before a file path is looked up. The overloads that take a PropertyPath skip both steps.
StoreLocation PropertyDispatcher::MakeStoreLocation(const std::wstring& text) {
  const PropertyPath path = KorvanePropertyPath(text);
  if (path.Type() == StoreTypeUnknown)
    throw kvn::exceptions::property_error(87, "Path schema points to an unknown store type");
  std::wstring file = storePaths->GetStoreFilePath(path);
  return StoreLocation(path, std::move(file));
}

// Returns a code and appends to paths without clearing it. The location is built and checked even
// if the service will answer, so a bad path throws here in every mode.
std::uint32_t PropertyDispatcher::Enumerate(const PropertyPath& path, std::vector<PropertyPath>& paths) {
  const StoreLocation location(path, storePaths->GetStoreFilePath(path));
  if (location.section.empty()) throw kvn::exceptions::property_error(87, "Property section cannot be empty");
  if (location.section == L"***TaskGUID***" || location.section == L"***ProviderINI***")
    throw kvn::exceptions::property_error(87, "Property path should have its wildcards already substituted");
  if (ModeAsksService(module->GetIntegrationMode())) {
    try {
      // A nonzero code from the service is returned as the final result; only an exception leads
      // on to the store server below.
      return EnumerateRemote(path, paths);
    } catch (const kvn::event_routing::request_was_not_processed&) {
    } catch (const kvn::exceptions::error& e) {
      // Code 2250 falls back without a log entry; other errors are logged first and then fall back
      // as well.
      if (e.code() != 2250) kvn::log::LogException(kvn::log::make_location("settings", "9EFC7361", __LINE__), e);
    }
  }
  return module->storeServer.EnumerateRemoteFirst(module->remoteStoreHolder, location, paths);
}

// Sends the path as text and rebuilds PropertyPath objects from the texts in the answer. If
// SendRequest throws, paths has not been touched yet, so the local enumeration in Enumerate starts
// from the caller's list.
std::uint32_t PropertyDispatcher::EnumerateRemote(const PropertyPath& path, std::vector<PropertyPath>& paths) {
  if (!path.IsValid()) throw kvn::exceptions::property_error(4317, "Path is not valid");
  EnumeratePropertiesInput input;
  input.path = path.Text();
  // The answer is waited for no longer than a remote read's.
  RoutingParameters params;
  kvn::event_routing::SetRoutingParameter(params, "rpc_call_timeout_ms", kRemoteReadTimeoutMs);
  const EnumeratePropertiesOutput answer =
      kvn::event_routing::Request<EnumeratePropertiesOutput, EnumeratePropertiesInput>::SendRequest(
          kEnumeratePropertiesRequest, input, params);
  // With a nonzero code the texts in the answer are ignored.
  if (answer.code == 0)
    for (const std::wstring& text : answer.value) paths.emplace_back(text);
  return static_cast<std::uint32_t>(answer.code);
}

// Brings the cache and the handlers in line with the mode that the module holds now, so the module
// must store the mode before the call. Calling it again with the same mode changes nothing that
// already exists.
void PropertyDispatcher::UpdateIntegration() {
  const Mode mode = module->GetIntegrationMode();
  if (ModeHasCache(mode)) {
    const srw_exclusive_lock hold(cacheLock);
    // An existing cache keeps its entries when one caching mode replaces another.
    if (!cache) cache = std::make_unique<PropertyCache>();
  } else {
    DestroyCache();
  }
  if (ModeIsService(mode)) {
    // The check for an empty list keeps a second call in the service role from registering the
    // handlers twice.
    if (registrations.empty()) RegisterRequestHandlers();
  } else {
    registrations.clear();
  }
}

// Expects an empty registrations list. Each cookie goes into the list as soon as it is made, and
// clear later releases them newest first.
void PropertyDispatcher::RegisterRequestHandlers() {
  registrations.add(RegisterSettingsRequest(this, kEnumeratePropertiesRequest,
                                            &PropertyDispatcher::OnEnumerateProperties, __LINE__));
  registrations.add(RegisterSettingsRequest(this, kGetPropertyOrDefaultBlobRequest,
                                            &PropertyDispatcher::OnGetPropertyOrDefaultBlob, __LINE__));
  registrations.add(RegisterSettingsRequest(this, kGetPropertyOrDefaultInt32Request,
                                            &PropertyDispatcher::OnGetPropertyOrDefaultInt32, __LINE__));
  registrations.add(RegisterSettingsRequest(this, kGetPropertyOrDefaultInt64Request,
                                            &PropertyDispatcher::OnGetPropertyOrDefaultInt64, __LINE__));
  registrations.add(RegisterSettingsRequest(this, kGetPropertyOrDefaultStringRequest,
                                            &PropertyDispatcher::OnGetPropertyOrDefaultString, __LINE__));
  registrations.add(RegisterSettingsRequest(this, kGetPropertyOrDefaultStringVectorRequest,
                                            &PropertyDispatcher::OnGetPropertyOrDefaultStringVector, __LINE__));
}

namespace {
// Shared body of the five read handlers; T is named by the caller and Output is deduced. A
// framework error becomes the answer's code instead of leaving the handler, and output.value is
// then not assigned.
template <typename T, typename Output>
void AnswerRead(PropertyDispatcher& dispatcher, const GetPropertyOrDefaultInput& input, Output& output) {
  try {
    const PropertyPath path(input.path);
    // The request carries no default from the asker, so the read starts from an empty or zero
    // value.
    T value{};
    output.code = dispatcher.GetPropertyOrDefault(path, value);
    // The value is sent along with a nonzero code too, so the asker has to look at the code first.
    output.value = std::move(value);
  } catch (const kvn::exceptions::error& e) {
    output.code = e.code();
  }
}
}  // namespace

void PropertyDispatcher::OnGetPropertyOrDefaultInt32(const GetPropertyOrDefaultInput& input,
                                                     GetPropertyOrDefaultInt32Output& output) {
  AnswerRead<std::int32_t>(*this, input, output);
}
void PropertyDispatcher::OnGetPropertyOrDefaultInt64(const GetPropertyOrDefaultInput& input,
                                                     GetPropertyOrDefaultInt64Output& output) {
  AnswerRead<std::int64_t>(*this, input, output);
}
void PropertyDispatcher::OnGetPropertyOrDefaultString(const GetPropertyOrDefaultInput& input,
                                                      GetPropertyOrDefaultStringOutput& output) {
  AnswerRead<std::wstring>(*this, input, output);
}
void PropertyDispatcher::OnGetPropertyOrDefaultStringVector(const GetPropertyOrDefaultInput& input,
                                                            GetPropertyOrDefaultStringVectorOutput& output) {
  AnswerRead<std::vector<std::wstring>>(*this, input, output);
}
void PropertyDispatcher::OnGetPropertyOrDefaultBlob(const GetPropertyOrDefaultInput& input,
                                                    GetPropertyOrDefaultBlobOutput& output) {
  AnswerRead<std::vector<std::uint8_t>>(*this, input, output);
}

// The answer carries path texts, from which EnumerateRemote on the asking side builds PropertyPath
// objects again. An error thrown by Enumerate travels as a code, with no texts added.
void PropertyDispatcher::OnEnumerateProperties(const EnumeratePropertiesInput& input,
                                               EnumeratePropertiesOutput& output) {
  try {
    const PropertyPath path(input.path);
    std::vector<PropertyPath> paths;
    output.code = static_cast<std::int32_t>(Enumerate(path, paths));
    for (const PropertyPath& found : paths) output.value.push_back(found.GetPath());
  } catch (const kvn::exceptions::error& e) {
    output.code = e.code();
  }
}

}  // namespace kvn::settings
