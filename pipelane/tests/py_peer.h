// A Python peer (tests/helpers/py_peer.py) in its own process and session: its output read
// line by line; it ends when its standard input is closed (or is killed after 10 s).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/machine.h"

extern char** environ;

namespace pipelane::testing {

class PyPeer {
 public:
  // Runs py_peer.py with the machine folder, `role` and `args`, in session `session`.
  PyPeer(const std::string& session, const std::vector<std::string>& roleAndArgs) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    // The system's interpreter when there is one: it starts fastest.
    const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> argv{python, PIPELANE_PY_PEER, kvn::platform::machine::current().root()};
    argv.insert(argv.end(), roleAndArgs.begin(), roleAndArgs.end());
    std::vector<std::string> env{"KVN_SESSION_ID=" + session};
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string(*e).rfind("KVN_SESSION_ID=", 0) != 0) env.emplace_back(*e);
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawnp(&m_pid, python.c_str(), &actions, nullptr, argp.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_stdin = in[1];
    m_stdout = out[0];
  }
  ~PyPeer() {
    Finish();
    if (m_stdout >= 0) ::close(m_stdout);
  }
  PyPeer(const PyPeer&) = delete;
  PyPeer& operator=(const PyPeer&) = delete;

  pid_t Pid() const { return m_pid; }

  // The next line; "<end>" at the end of the output or after `timeout`.
  std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto end = m_buffer.find('\n'); end != std::string::npos) {
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{m_stdout, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return "<end>";
      char chunk[512];
      ssize_t n = ::read(m_stdout, chunk, sizeof chunk);
      if (n <= 0) return "<end>";
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Closes its input and waits for it to end (killing it after 10 s).
  void Finish() {
    if (m_stdin >= 0) ::close(m_stdin);
    m_stdin = -1;
    if (m_pid <= 0) return;
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  std::string m_buffer;
};

}  // namespace pipelane::testing
