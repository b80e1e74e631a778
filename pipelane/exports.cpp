// The thirteen exports: each catches every error and reports it by its result.
#include <map>
#include <memory>
#include <mutex>

#include "pipelane/impl/pipe_client.h"
#include "pipelane/impl/pipe_data.h"
#include "pipelane/impl/pipe_server.h"
#include "pipelane/pipelane.h"
#include "platform/pipes/session.h"
#include "platform/processes/waitable_process.h"
#include "platform/pipes/wts.h"

namespace pipelane {
namespace {

// The started servers and clients by the handle their callers hold.
class Endpoints {
 public:
  // The registry is allocated once and never destroyed, so no endpoint is torn down by static
  // destruction at process exit and a late call still finds a valid lock and map.
  static Endpoints& Instance() {
    static Endpoints* endpoints = new Endpoints();
    return *endpoints;
  }

  // The handle is the endpoint's own address, unique for as long as the map keeps the object
  // alive. It is read before the move, which leaves the pointer empty.
  void* Add(std::shared_ptr<CPipe> endpoint) {
    std::lock_guard guard(m_lock);
    void* handle = endpoint.get();
    m_endpoints[handle] = std::move(endpoint);
    return handle;
  }

  // The handle is only compared as a key, never dereferenced, so an unknown or already stopped one
  // gives null, as does one of the wrong kind. The returned shared_ptr keeps the endpoint alive
  // through the caller's use of it, even when another thread removes it meanwhile.
  template <typename T>
  std::shared_ptr<T> Find(void* handle) {
    std::lock_guard guard(m_lock);
    auto it = m_endpoints.find(handle);
    return it == m_endpoints.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }

  // Of two threads stopping the same handle, only one gets the endpoint; the other gets null.
  std::shared_ptr<CPipe> Remove(void* handle) {
    std::lock_guard guard(m_lock);
    auto it = m_endpoints.find(handle);
    if (it == m_endpoints.end()) return nullptr;
    auto endpoint = std::move(it->second);
    m_endpoints.erase(it);
    return endpoint;
  }

 private:
  std::mutex m_lock;
  std::map<void*, std::shared_ptr<CPipe>> m_endpoints;
};

// Only an endpoint that has started is registered, so a caller never holds a handle to one that
// failed to start.
void* StartEndpoint(std::shared_ptr<CPipe> endpoint, void* context, PIPE_CALLBACK callback) {
  if (!endpoint->Start(context, callback)) return nullptr;
  return Endpoints::Instance().Add(std::move(endpoint));
}

// The client listens under a name made from the server's pipe name and the session; when no such
// name can be made, nothing is started.
void* StartClient(DWORD session, bool tray, void* context, PIPE_CALLBACK callback, const wchar_t* serverPipeName) {
  if (serverPipeName == nullptr) return nullptr;
  const std::wstring clientName = ClientPipeName(serverPipeName, session);
  if (clientName.empty()) return nullptr;
  return StartEndpoint(std::make_shared<CPipeClient>(clientName.c_str(), serverPipeName, session, tray), context,
                       callback);
}

// Stops the endpoint and lets it go; a listener that outlived the stop keeps it until it ends.
bool StopEndpoint(void* handle) {
  // The endpoint leaves the registry before it is stopped, so new calls with this handle fail at
  // once while calls already under way keep their own reference. The registry's lock is not held
  // during Stop, so other endpoints stay usable in the meantime.
  auto endpoint = Endpoints::Instance().Remove(handle);
  if (!endpoint) return false;
  return endpoint->Stop();
}

}  // namespace
}  // namespace pipelane

using namespace pipelane;

extern "C" {

void* StartTrayServer(const wchar_t* pipeName, void* context, PIPE_CALLBACK callback) {
  if (pipeName == nullptr) return nullptr;
  try {
    return StartEndpoint(std::make_shared<CPipeServerSingleClientPerSession>(pipeName), context, callback);
  } catch (...) {
    return nullptr;
  }
}

void* StartFreeServer(const wchar_t* pipeName, void* context, PIPE_CALLBACK callback) {
  if (pipeName == nullptr) return nullptr;
  try {
    return StartEndpoint(std::make_shared<CPipeServerMultipleClientsPerSession>(pipeName), context, callback);
  } catch (...) {
    return nullptr;
  }
}

bool StopServer(void* server) {
  try {
    return StopEndpoint(server);
  } catch (...) {
    return false;
  }
}

// The session is that of the calling process, while StartFreeClient takes it from its caller.
void* StartTrayClient(void* context, PIPE_CALLBACK callback, const wchar_t* serverPipeName) {
  try {
    DWORD session = 0;
    // ERROR_ACCESS_DENIED where another account holds the session this process names (the
    // platform says which on standard error).
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return nullptr;
    return StartClient(session, true, context, callback, serverPipeName);
  } catch (...) {
    return nullptr;
  }
}

void* StartFreeClient(std::uint32_t sessionValue, void* context, PIPE_CALLBACK callback,
                      const wchar_t* serverPipeName) {
  try {
    return StartClient(sessionValue, false, context, callback, serverPipeName);
  } catch (...) {
    return nullptr;
  }
}

// Servers and clients share one registry and Remove doesn't look at the kind, so one stop serves
// both.
bool StopClient(void* client) { return StopServer(client); }

BYTE* AllocatePipeData(std::uint16_t size) { return AllocateData(size); }

void FreePipeData(void* data) { FreeData(data); }

// A server's handle fails the cast in Find and gives false, like an unknown one.
bool SendMsgToServer(void* client, PIPE_MSG* message, PIPE_MSG* reply) {
  try {
    auto endpoint = Endpoints::Instance().Find<CPipeClient>(client);
    if (!endpoint || message == nullptr) return false;
    return endpoint->SendMsgToServer(*message, reply);
  } catch (...) {
    return false;
  }
}

bool SendMsgToTrayClient(void* server, std::uint32_t sessionValue, PIPE_MSG* message, PIPE_MSG* reply) {
  try {
    auto endpoint = Endpoints::Instance().Find<CPipeServer>(server);
    if (!endpoint || message == nullptr) return false;
    // 0xFFFFFFFF stands for the session at the console, looked up anew for each message. The value
    // as given is passed along too: with session 1 at the console, the call becomes
    // SendMsgToClient(1, 0xFFFFFFFF, ...).
    const DWORD effective = sessionValue == 0xFFFFFFFF ? WTSGetActiveConsoleSessionId() : sessionValue;
    return endpoint->SendMsgToClient(effective, sessionValue, *message, reply);
  } catch (...) {
    return false;
  }
}

bool SendMsgToFreeClient(void* server, std::uint32_t sessionValue, PIPE_MSG* message, PIPE_MSG* reply) {
  try {
    auto endpoint = Endpoints::Instance().Find<CPipeServer>(server);
    if (!endpoint || message == nullptr) return false;
    // Here 0xFFFFFFFF is not translated: both arguments are the value as given.
    return endpoint->SendMsgToClient(sessionValue, sessionValue, *message, reply);
  } catch (...) {
    return false;
  }
}

bool FlushMessagesToFreeClient(void* server, std::uint32_t sessionValue) {
  try {
    auto endpoint = Endpoints::Instance().Find<CPipeServer>(server);
    if (!endpoint) return false;
    return endpoint->FlushMessagesToClient(sessionValue);
  } catch (...) {
    return false;
  }
}

}  // extern "C"

// Sends the message to each session in turn and skips those that fail. The result is true even
// when the sessions can't be listed or nobody was reached, so it says nothing about delivery. The
// caller's message is changed: its sessionId is left at the last session tried.
bool SendMsgToAllTrayClients(void* server, PIPE_MSG& message, PIPE_MSG* reply) {
  try {
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) return true;
    // Tells whether reply already holds an answer from this loop. Until then its data is whatever
    // the caller left there and must not be freed.
    bool replied = false;
    for (DWORD i = 0; i < count; ++i) {
      message.sessionId = sessions[i].SessionId;
      // A fresh answer for each session keeps a failed send from touching the reply already
      // stored.
      PIPE_MSG answer{};
      if (!SendMsgToTrayClient(server, sessions[i].SessionId, &message, reply ? &answer : nullptr)) continue;
      if (reply == nullptr || message.wantsReply != 1) continue;
      // The latest answer replaces the previous one, whose block is freed.
      if (replied) FreeData(reply->data);
      *reply = answer;
      replied = true;
    }
    WTSFreeMemory(sessions);
  } catch (...) {
  }
  return true;
}
