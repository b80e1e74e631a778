#include "testing/submit_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/http/trust_store.h"
#include "platform/processes/detail/pipe_write.h"
#include "testing/temp_machine.h"

extern char** environ;

namespace kvn::testing {

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

const char* submit_backend_program() { return KVN_SUBMIT_BACKEND_PATH; }

std::string backend_record::header(const std::string& name) const {
  for (const auto& line : headers) {
    const auto colon = line.find(':');
    if (colon == name.size() && ::strncasecmp(line.data(), name.data(), colon) == 0) {
      std::size_t i = colon + 1;
      while (i < line.size() && line[i] == ' ') ++i;
      return line.substr(i);
    }
  }
  return {};
}

submit_backend::submit_backend(const std::vector<std::string>& switches) {
  std::string folder = temp_pattern("kvn-backend-records");
  if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("submit_backend: records folder");
  records_ = folder;

  std::vector<std::string> args = {submit_backend_program(), "--records", records_, "--trust",
                                   kvn::platform::machine_ca_file()};
  args.insert(args.end(), switches.begin(), switches.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("submit_backend: pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  if (rc != 0) pid_ = -1;
  const std::string line = pid_ > 0 ? read_line(std::chrono::seconds(30)) : std::string();
  if (line.rfind("listening ", 0) != 0) {
    stop();
    throw std::runtime_error("submit_backend: " + args[0] + " did not start: '" + line + "'");
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(10)));
}

submit_backend::~submit_backend() { stop(); }

void submit_backend::stop() noexcept {
  if (to_child_ >= 0) ::close(to_child_);
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (from_child_ >= 0) ::close(from_child_);
  to_child_ = from_child_ = -1;
  pid_ = -1;
  if (!records_.empty()) remove_tree(records_);
  records_.clear();
}

std::string submit_backend::base_url() const { return "https://localhost:" + std::to_string(port_); }

std::string submit_backend::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto newline = buffered_.find('\n'); newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{from_child_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    const ssize_t n = ::read(from_child_, chunk, sizeof(chunk));
    if (n <= 0) return {};
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool submit_backend::set(const std::string& name, const std::string& value) {
  const std::string line = "set " + name + " " + value + "\n";
  // An ended backend answers false, without a SIGPIPE that would end the test binary.
  if (platform::detail::write_without_sigpipe(to_child_, line.data(), line.size()) !=
      static_cast<ssize_t>(line.size()))
    return false;
  return read_line(std::chrono::seconds(10)) == "ok";
}

std::vector<backend_record> submit_backend::records() const {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(records_))
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<backend_record> out;
  for (const auto& file : files) {
    backend_record record;
    Json::CharReaderBuilder reader;
    std::string errors;
    std::istringstream text(read_file(file));
    if (!Json::parseFromStream(reader, text, &record.json, &errors)) continue;
    const Json::Value& j = record.json;
    record.index = j["index"].asInt();
    record.method = j["method"].asString();
    record.target = j["target"].asString();
    record.kind = j["kind"].asString();
    record.host = j["host"].asString();
    record.local_address = j["local_address"].asString();
    for (const auto& h : j["headers"]) record.headers.push_back(h.asString());
    record.chunked = j["chunked"].asBool();
    record.answer = j["answer"].asString();
    record.refused = j["refused"].asString();
    record.user_agent = j["user_agent"].asString();
    record.body = read_file(std::filesystem::path(records_) / j["body_file"].asString());
    out.push_back(std::move(record));
  }
  return out;
}

std::vector<backend_record> submit_backend::wait_for_records(std::size_t count,
                                                             std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto found = records();
    if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kvn::testing
