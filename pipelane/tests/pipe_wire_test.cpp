// The wire form of messages, checked against a plain pipe server of the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "pipelane/impl/pipe_client.h"
#include "pipelane/pipelane.h"
#include "pipelane/tests/recorder.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/io_object.h"
#include "platform/files/files.h"
#include "platform/pipes/named_pipe.h"

namespace pipelane {
namespace {

using testing::Recorder;

constexpr const wchar_t* kServer = L"\\\\.\\pipe\\WireServer";

// Owns the single instance of a byte pipe and serves one connection after another on it. Both read
// methods block until a client comes, so the tests run them on a thread beside the client call
// they answer.
class RawServer {
 public:
  RawServer() {
    pipe_ = CreateNamedPipeW(kServer, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  }
  ~RawServer() { CloseHandle(pipe_); }

  // Everything one connection sends until the peer closes it.
  std::string NextConnection() {
    // The result is ignored because a client may have connected before this call: ConnectNamedPipe
    // then fails with ERROR_PIPE_CONNECTED, yet the connection is usable.
    ConnectNamedPipe(pipe_, nullptr);
    std::string bytes;
    char buffer[256];
    DWORD got = 0;
    while (ReadFile(pipe_, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    // The pipe allows one instance, so the next client can connect only after this one is
    // disconnected.
    DisconnectNamedPipe(pipe_);
    return bytes;
  }

  // Reads `count` bytes of one connection, answers with `answer` (if any) and hangs up.
  std::string AnswerNextConnection(std::size_t count, const std::string& answer) {
    ConnectNamedPipe(pipe_, nullptr);
    std::string bytes(count, '\0');
    DWORD got = 0;
    DWORD total = 0;
    // A byte pipe may hand over fewer bytes than asked for, so the loop reads on at offset
    // `total`. If the peer closes early, ReadFile fails and the rest of `bytes` stays zero.
    while (total < count && ReadFile(pipe_, bytes.data() + total, static_cast<DWORD>(count - total), &got, nullptr))
      total += got;
    DWORD written = 0;
    // A non-empty answer needs at least 4 bytes, or the unsigned `size() - 4` below would wrap.
    // The cut after 4 bytes falls inside the 9-byte header, so the client meets a partial header
    // first.
    if (!answer.empty()) {
      // Sent in two pieces: the reader must put them together.
      WriteFile(pipe_, answer.data(), 4, &written, nullptr);
      WriteFile(pipe_, answer.data() + 4, static_cast<DWORD>(answer.size() - 4), &written, nullptr);
      // Waits until the client has read the answer, since disconnecting discards bytes still
      // unread in the pipe.
      FlushFileBuffers(pipe_);
    }
    DisconnectNamedPipe(pipe_);
    return bytes;
  }

  HANDLE pipe_;
};

// Builds the nine header bytes, low byte first: session in 0 to 3, type in 4 and 5, the reply flag
// in 6, data length in 7 and 8. Header(123, 5, 0, 0) gives 7B 00 00 00 05 00 00 00 00.
std::string Header(std::uint32_t session, std::uint16_t type, std::uint8_t wantsReply, std::uint16_t length) {
  std::string h(9, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>(session >> (8 * i));
  h[4] = static_cast<char>(type);
  h[5] = static_cast<char>(type >> 8);
  h[6] = static_cast<char>(wantsReply);
  h[7] = static_cast<char>(length);
  h[8] = static_cast<char>(length >> 8);
  return h;
}

TEST(PipeWire, ClientNamesCarryTheSessionInAtLeastTwoDigits) {
  struct Case {
    DWORD session;
    const wchar_t* expected;
  };
  const Case cases[] = {{3, L"N03_"}, {12, L"N12_"}, {123, L"N123_"}, {0, L"N00_"}};
  for (const auto& c : cases) EXPECT_EQ(ClientPipeName(L"N", c.session), c.expected) << "session " << c.session;
  EXPECT_EQ(ClientPipeName(std::wstring(130, L'x'), 3), L"") << "a name longer than the buffer";
}

TEST(PipeWire, RegisterAndEmptyMessagesAreSentExactly) {
  RawServer server;
  ASSERT_NE(server.pipe_, INVALID_HANDLE_VALUE);
  Recorder recorder;
  std::string registration;
  std::thread registrar([&] { registration = server.NextConnection(); });
  void* client = StartFreeClient(123, &recorder, &Recorder::Callback, kServer);
  // Joined before the assertion: a failed ASSERT leaves the test, and destroying a thread that is
  // still joinable would end the process. The join also makes `registration` readable here.
  registrar.join();
  ASSERT_NE(client, nullptr);
  // The register: the client's session value in the header and in four data bytes.
  EXPECT_EQ(registration, Header(123, 0, 0, 4) + std::string("\x7B\0\0\0", 4));
  // The client listens on the server's name followed by its session value.
  EXPECT_TRUE(WaitNamedPipeW(L"\\\\.\\pipe\\WireServer123_", 1000));

  PIPE_MSG empty{};
  empty.sessionId = 999;  // replaced by the endpoint's own session value
  empty.type = 5;
  std::string bytes;
  std::thread reader([&] { bytes = server.NextConnection(); });
  EXPECT_TRUE(SendMsgToServer(client, &empty, nullptr));
  reader.join();
  EXPECT_EQ(bytes, Header(123, 5, 0, 0));
  // The send writes the endpoint's session value into the caller's own message, not just into the
  // bytes sent.
  EXPECT_EQ(empty.sessionId, 123u);

  // StopClient sends one last message, type 1 with the same data as the register, so a reader has
  // to be waiting for it.
  std::thread unregister([&] { bytes = server.NextConnection(); });
  EXPECT_TRUE(StopClient(client));
  unregister.join();
  EXPECT_EQ(bytes, Header(123, 1, 0, 4) + std::string("\x7B\0\0\0", 4));
}

TEST(PipeWire, RepliesArriveWholeAndAreTheCallersToFree) {
  RawServer server;
  Recorder recorder;
  std::thread registration([&] { server.NextConnection(); });
  void* client = StartFreeClient(7, &recorder, &Recorder::Callback, kServer);
  registration.join();
  ASSERT_NE(client, nullptr);

  PIPE_MSG message{};
  message.type = 9;
  message.wantsReply = 1;
  testing::SetData(message, "ping");
  const std::string answer = Header(0, 42, 0, 5) + "hello";
  std::string sent;
  // 13 is the 9-byte header plus the 4 bytes of "ping". Asking for more would block, as the client
  // keeps the connection open for its reply.
  std::thread responder([&] { sent = server.AnswerNextConnection(13, answer); });
  PIPE_MSG reply{};
  EXPECT_TRUE(SendMsgToServer(client, &message, &reply));
  responder.join();
  EXPECT_EQ(sent, Header(7, 9, 1, 4) + "ping");
  EXPECT_EQ(reply.type, 42);
  EXPECT_EQ(testing::DataOf(reply), "hello");
  FreePipeData(reply.data);

  // A server that ends the connection without answering: the send reports failure.
  std::thread silent([&] { server.AnswerNextConnection(13, ""); });
  PIPE_MSG noReply{};
  // Sends the same message again: its block still belongs to the caller after a send, and is freed
  // once below.
  EXPECT_FALSE(SendMsgToServer(client, &message, &noReply));
  EXPECT_TRUE(noReply.data == nullptr);
  silent.join();
  FreePipeData(message.data);
  std::thread unregister([&] { server.NextConnection(); });
  StopClient(client);
  unregister.join();
}

TEST(PipeWire, AllocatePipeDataGivesAValidBlockForZero) {
  BYTE* block = AllocatePipeData(0);
  EXPECT_NE(block, nullptr);
  FreePipeData(block);
  // Freeing null must be harmless, as the failed send above leaves a null data pointer in its
  // reply.
  FreePipeData(nullptr);
}

}  // namespace
}  // namespace pipelane
