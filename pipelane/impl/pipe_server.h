// The two servers: the tray server keeps one client per session and finds its clients
// at start; the free server learns of its clients from their registrations and shows
// every message to its callback.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>

#include "pipelane/impl/pipe.h"

namespace pipelane {

// What both servers share: the table of open client pipes by session value.
class CPipeServer : public CPipe {
 public:
  CPipeServer(const wchar_t* name, DWORD sessionValue, DWORD clientWaitMs);
  ~CPipeServer() override;

  void HandleConnection() override;

  // Closes and forgets the session's client pipe.
  void DropClient(DWORD session);
  // Opens the session's client pipe afresh: the handle or INVALID_HANDLE_VALUE (also when the
  // server does not accept the process that serves it, see AcceptsPipeOwner). Besides root's,
  // the machine owner's and its own, it reaches a pipe served by ClientAccount(session).
  HANDLE ConnectToClient(DWORD session);
  // The session's open client pipe, connecting when there is none.
  HANDLE GetClientPipe(DWORD session);

  // Writes to the session's client (reconnecting once after a failed write, and before
  // writing when the client's serving process is no longer accepted for it) and reads the
  // reply when the message asks for one: into `reply`, or read and dropped when no record is
  // given. A client that runs out its time is dropped and the send fails.
  bool SendMsgToClient(DWORD effectiveSession, DWORD sessionArgument, PIPE_MSG& message, PIPE_MSG* reply);
  bool FlushMessagesToClient(DWORD session);

 protected:
  // Whether the callback sees registration messages.
  virtual bool ShowsRegistrations() const = 0;
  // Whether the server talks to a client pipe of `session` served by this process.
  virtual bool AcceptsPipeOwner(HANDLE pipe, DWORD session) const = 0;
  // Whether the process serving the open client pipe `pipe` of `session` has left the
  // session since the server connected to it (logged).
  virtual bool LeftTheSession(HANDLE pipe, DWORD session) const = 0;
  // Whether a process of `processSession` may register `session` (besides serving its pipe).
  virtual bool AcceptsRegistrant(DWORD processSession, DWORD session) const = 0;
  // The account whose pipe of `session` the server also reaches; nullopt for none.
  virtual std::optional<uid_t> ClientAccount(DWORD session) = 0;
  // Closes every client pipe and clears the table.
  void CloseClients();

  std::map<DWORD, HANDLE> m_clients;
  // The account of the process whose registration of each session value was accepted last.
  std::map<DWORD, uid_t> m_registrants;

 private:
  // A register or unregister is accepted when the process that sent it serves the pipe it names.
  bool AcceptRegistration(const PIPE_MSG& message, DWORD claimedSession);

 protected:
  DWORD m_clientWaitMs;
};

class CPipeServerSingleClientPerSession final : public CPipeServer {
 public:
  explicit CPipeServerSingleClientPerSession(const wchar_t* name);
  bool Stop() override;
  // Connects to the client pipe of every session of the machine.
  void OnStarted() override;

 protected:
  bool ShowsRegistrations() const override { return false; }
  // Only a pipe whose serving process runs in the session itself (of the account that holds
  // it, or root's or the owner's: platform/pipes/session.h).
  bool AcceptsPipeOwner(HANDLE pipe, DWORD session) const override;
  // Also, for session 0, when another process serves its client pipe's name now (it took
  // the name over).
  bool LeftTheSession(HANDLE pipe, DWORD session) const override;
  bool AcceptsRegistrant(DWORD processSession, DWORD session) const override { return processSession == session; }
  // The account that holds the session; for session 0, which nobody holds, the account
  // that serves its client pipe now, for a server of the owner or root.
  std::optional<uid_t> ClientAccount(DWORD session) override;
};

class CPipeServerMultipleClientsPerSession final : public CPipeServer {
 public:
  explicit CPipeServerMultipleClientsPerSession(const wchar_t* name);
  // Tells every registered client that the server goes away, then ends.
  bool Stop() override;
  void OnStarted() override {}

 protected:
  bool ShowsRegistrations() const override { return true; }
  // A free client's value is its creator's choice, not a session: any serving process.
  bool AcceptsPipeOwner(HANDLE, DWORD) const override { return true; }
  bool LeftTheSession(HANDLE, DWORD) const override { return false; }
  bool AcceptsRegistrant(DWORD, DWORD) const override { return true; }
  // The account of the process that registered the value.
  std::optional<uid_t> ClientAccount(DWORD session) override;
};

// Session values of the two servers.
constexpr DWORD kTrayServerSession = 0xFFFFFFFF;
constexpr DWORD kFreeServerSession = 0;

}  // namespace pipelane
