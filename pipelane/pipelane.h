// The exported interface of Pipelane: servers and clients that exchange PIPE_MSG
// messages over named pipes, and the data blocks that cross the library boundary.
// Twelve functions have C linkage; SendMsgToAllTrayClients keeps C++ linkage, so its
// exported symbol is the compiler's decorated name of its signature.
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"

#define PIPELANE_API __attribute__((visibility("default")))

#pragma pack(push, 1)
// One message; on the wire its first nine bytes, then `dataLength` data bytes.
struct PIPE_MSG {
  std::uint32_t sessionId;   // overwritten with the sending endpoint's session value
  std::uint16_t type;        // 0 register, 1 unregister / server going away, else the application's
  std::uint8_t wantsReply;   // 1: the sender waits for a reply on the same connection
  std::uint16_t dataLength;  // number of data bytes
  BYTE* data;                // from AllocatePipeData
};
#pragma pack(pop)
static_assert(sizeof(PIPE_MSG) == 17, "PIPE_MSG is packed: 9 header bytes and the data pointer");

// Called on the endpoint's listener thread with the received message and a reply record;
// returning exactly 1 sends the filled reply record back.
using PIPE_CALLBACK = int (*)(void* context, PIPE_MSG* message, PIPE_MSG* reply);

extern "C" {
PIPELANE_API void* StartTrayServer(const wchar_t* pipeName, void* context, PIPE_CALLBACK callback);
PIPELANE_API void* StartFreeServer(const wchar_t* pipeName, void* context, PIPE_CALLBACK callback);
PIPELANE_API bool StopServer(void* server);
PIPELANE_API void* StartTrayClient(void* context, PIPE_CALLBACK callback, const wchar_t* serverPipeName);
PIPELANE_API void* StartFreeClient(std::uint32_t sessionValue, void* context, PIPE_CALLBACK callback,
                                   const wchar_t* serverPipeName);
PIPELANE_API bool StopClient(void* client);
PIPELANE_API BYTE* AllocatePipeData(std::uint16_t size);
PIPELANE_API void FreePipeData(void* data);
PIPELANE_API bool SendMsgToServer(void* client, PIPE_MSG* message, PIPE_MSG* reply);
PIPELANE_API bool SendMsgToTrayClient(void* server, std::uint32_t sessionValue, PIPE_MSG* message, PIPE_MSG* reply);
PIPELANE_API bool SendMsgToFreeClient(void* server, std::uint32_t sessionValue, PIPE_MSG* message, PIPE_MSG* reply);
PIPELANE_API bool FlushMessagesToFreeClient(void* server, std::uint32_t sessionValue);
}

PIPELANE_API bool SendMsgToAllTrayClients(void* server, PIPE_MSG& message, PIPE_MSG* reply);
