// The stand-in submit backend as a program, with files it can or cannot write: a
// start that can't keep its promises (the records folder, the trust file, the CA
// file) fails with one line naming the path; a record that can't be written later
// is answered 500 and said on standard error; records are numbered on after those
// of earlier runs in the folder and never replace one. Its command line: --help,
// unknown options and bad values.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <json/json.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_machine.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string read_host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A scratch folder of the test, removed at its end.
class scratch_folder {
 public:
  scratch_folder() {
    std::string name = kvn::testing::temp_pattern("kvn-backend-program");
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("scratch folder");
    path_ = name;
  }
  ~scratch_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The program with its standard input held open (a pipe), its standard output
// read line by line and its standard error in a file.
class backend_run {
 public:
  backend_run(const std::vector<std::string>& args, const std::string& err_path) : err_path_(err_path) {
    std::vector<std::string> all = {KVN_SUBMIT_BACKEND_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];
    if (rc != 0) throw std::runtime_error("cannot start the backend");
  }
  ~backend_run() {
    if (to_child_ >= 0) ::close(to_child_);
    if (!code_ && !wait(10s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(from_child_);
  }

  // The next line of standard output; nullopt at its end or past the bound.
  std::optional<std::string> read_line(std::chrono::milliseconds bound = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (const auto end = buffered_.find('\n'); end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(from_child_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      buffered_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // The exit code, or nullopt when it did not end within the bound.
  std::optional<int> wait(std::chrono::milliseconds bound = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!code_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return code_;
  }

  // Sends one command line on standard input and returns the answer line.
  std::optional<std::string> command(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
    return read_line();
  }

  std::string err() const { return read_host_file(err_path_); }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffered_;
  std::string err_path_;
  std::optional<int> code_;
};

// The status code of a metadata request with a body that is no message, sent over
// a connection of its own (the backend's certificate is not checked: it is the
// answer that is tested here).
int status_of_bad_metadata(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  int status = -1;
  if (SSL_connect(ssl) == 1) {
    const std::string request =
        "POST /V1/MD HTTP/1.1\r\nHost: localhost\r\nUser-Agent: Korvane Antivirus\r\n"
        "Content-Type: application/octet-stream\r\nContent-Length: 3\r\n\r\nabc";
    std::string answer;
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size())) {
      char buffer[512];
      int n;
      while (answer.find("\r\n") == std::string::npos && (n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    if (answer.rfind("HTTP/1.1 ", 0) == 0) status = std::atoi(answer.c_str() + 9);
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
  ::close(fd);
  ERR_clear_error();
  return status;
}

std::size_t line_count(const std::string& text) {
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

TEST(SubmitBackendProgram, FilesItCannotWriteFailTheStartWithOneLine) {
  scratch_folder scratch;
  const std::string plain = scratch.path() + "/plain";
  std::ofstream(plain) << "a file where a folder is needed";
  const std::string records = scratch.path() + "/records";
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  const Case cases[] = {
      {{"--records", plain}, plain},
      {{"--records", plain + "/records"}, plain + "/records"},
      {{"--records", records, "--trust", plain + "/ca.pem"}, plain + "/ca.pem"},
      {{"--records", records, "--trust", scratch.path()}, scratch.path()},
      {{"--records", records, "--ca-out", plain + "/ca.pem"}, plain + "/ca.pem"},
      // Record names sort as numbers only up to four digits: a folder holding 9999
      // has no number left.
      {{"--records", scratch.path() + "/full"}, scratch.path() + "/full"},
  };
  std::filesystem::create_directory(scratch.path() + "/full");
  std::ofstream(scratch.path() + "/full/9999.body");
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    backend_run run(c.args, scratch.path() + "/err.txt");
    const auto line = run.read_line();
    // A backend that started anyway is ended by closing its input (the destructor).
    if (line && line->rfind("listening", 0) == 0) {
      ADD_FAILURE() << label << "started: " << *line;
      continue;
    }
    const auto code = run.wait();
    ASSERT_TRUE(code) << label;
    EXPECT_NE(*code, 0) << label;
    const std::string err = run.err();
    EXPECT_EQ(line_count(err), 1u) << label << err;
    EXPECT_NE(err.find(c.named), std::string::npos) << label << err;
  }
}

TEST(SubmitBackendProgram, TrustFileAndRecordsFolderOfANewMachineAreMadeWithEveryLevel) {
  scratch_folder scratch;
  const std::string trust = scratch.path() + "/machine/certificates/ca.pem";
  const std::string records = scratch.path() + "/home/kvn/records";
  backend_run run({"--records", records, "--trust", trust}, scratch.path() + "/err.txt");
  const auto line = run.read_line();
  ASSERT_TRUE(line && line->rfind("listening ", 0) == 0) << run.err();
  EXPECT_NE(read_host_file(trust).find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(records));
  // The trust folder it made is 0700 whatever the umask: the machine's owner or root opens
  // it where the machine is opened.
  struct stat st{};
  ASSERT_EQ(::stat((scratch.path() + "/machine/certificates").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Under umask 000 every level of the records folder it makes is 0700, as the trust
// folder is; a records folder it finds keeps its mode.
TEST(SubmitBackendProgram, RecordsFolderItMakesIsItsOwnWhateverTheUmask) {
  scratch_folder scratch;
  const std::string made = scratch.path() + "/home/kvn/records";
  const std::string found = scratch.path() + "/found";
  ASSERT_EQ(::mkdir(found.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(found.c_str(), 0755), 0);
  const mode_t before = ::umask(0);
  for (const std::string& records : {made, found}) {
    backend_run run({"--records", records}, scratch.path() + "/err.txt");
    const auto line = run.read_line();
    EXPECT_TRUE(line && line->rfind("listening ", 0) == 0) << records << ": " << run.err();
  }
  ::umask(before);
  for (const char* level : {"/home", "/home/kvn", "/home/kvn/records"}) {
    struct stat st{};
    ASSERT_EQ(::stat((scratch.path() + level).c_str(), &st), 0) << level;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << level;
  }
  struct stat st{};
  ASSERT_EQ(::stat(found.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(SubmitBackendProgram, RecordThatCannotBeWrittenIsAnswered500AndSaid) {
  scratch_folder scratch;
  const std::string records = scratch.path() + "/records";
  backend_run run({"--records", records}, scratch.path() + "/err.txt");
  const auto line = run.read_line();
  ASSERT_TRUE(line && line->rfind("listening ", 0) == 0) << run.err();
  const auto port = static_cast<std::uint16_t>(std::stoi(line->substr(10)));

  // The records folder becomes a file: nothing can be recorded.
  std::filesystem::rename(records, scratch.path() + "/records.away");
  std::ofstream(records) << "not a folder";
  EXPECT_EQ(status_of_bad_metadata(port), 500);
  EXPECT_NE(run.err().find(records), std::string::npos) << run.err();

  // With the folder back, the request is recorded and refused as before.
  std::filesystem::remove(records);
  std::filesystem::rename(scratch.path() + "/records.away", records);
  EXPECT_EQ(status_of_bad_metadata(port), 400);
  EXPECT_FALSE(std::filesystem::is_empty(records));
}

// Every file of a folder with its content.
std::map<std::string, std::string> files_of(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    files[entry.path().filename().string()] = read_host_file(entry.path().string());
  return files;
}

std::uint16_t port_of(const std::optional<std::string>& listening) {
  if (!listening || listening->rfind("listening ", 0) != 0) return 0;
  return static_cast<std::uint16_t>(std::stoi(listening->substr(10)));
}

// What one request adds to a records folder: the number of its record is checked
// against the names its record gives, and everything that was there is still there.
void expect_one_record_numbered(const std::map<std::string, std::string>& before, const std::string& records,
                                const std::string& stem) {
  const auto after = files_of(records);
  for (const auto& [name, content] : before) {
    const auto kept = after.find(name);
    ASSERT_NE(kept, after.end()) << name << " is gone";
    EXPECT_EQ(kept->second, content) << name << " was replaced";
  }
  std::vector<std::string> added;
  for (const auto& [name, content] : after)
    if (!before.count(name)) added.push_back(name);
  EXPECT_EQ(added, (std::vector<std::string>{stem + ".body", stem + ".json"}));
  const std::string json = read_host_file(records + "/" + stem + ".json");
  Json::Value record;
  std::string errors;
  std::istringstream text(json);
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &record, &errors)) << errors << json;
  EXPECT_EQ(record["index"].asInt(), std::stoi(stem)) << json;
  EXPECT_EQ(record["body_file"].asString(), stem + ".body") << json;
  EXPECT_EQ(read_host_file(records + "/" + stem + ".body"), "abc");
}

TEST(SubmitBackendProgram, RecordsAreNumberedOnAfterTheHighestInTheFolder) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> start;
    const char* expected;
    bool set_on_input;  // the folder is named by "set records" rather than at start
  };
  const Case cases[] = {
      {"empty", {}, "0001", false},
      {"an earlier run's record",
       {{"0001.json", "{\"index\" : 1}"}, {"0001.body", "earlier"}, {"0001.json.tmp", "x"}, {".probe-1", ""},
        {"0040.json.tmp", ""}, {"received.mdmp", "dump"}},
       "0002",
       false},
      {"a body without its record", {{"0007.body", "half"}}, "0008", false},
      {"names of other lengths", {{"12.json", "{}"}, {"3.body", ""}}, "0013", false},
      {"named on standard input", {{"0001.json", "{}"}, {"0001.body", ""}, {"0004.body", ""}}, "0005", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    scratch_folder scratch;
    const std::string records = scratch.path() + "/records";
    std::filesystem::create_directory(records);
    for (const auto& [name, content] : c.start) std::ofstream(records + "/" + name) << content;
    const std::string started_on = c.set_on_input ? scratch.path() + "/first" : records;
    backend_run run({"--records", started_on}, scratch.path() + "/err.txt");
    const auto port = port_of(run.read_line());
    ASSERT_NE(port, 0) << run.err();
    if (c.set_on_input) { ASSERT_EQ(run.command("set records " + records), "ok"); }
    EXPECT_EQ(status_of_bad_metadata(port), 400);
    expect_one_record_numbered(c.start, records, c.expected);
  }
}

TEST(SubmitBackendProgram, TwoBackendsOnOneFolderNeverTakeTheSameNumber) {
  scratch_folder scratch;
  const std::string records = scratch.path() + "/records";
  backend_run first({"--records", records}, scratch.path() + "/err1.txt");
  const auto first_port = port_of(first.read_line());
  ASSERT_NE(first_port, 0) << first.err();
  backend_run second({"--records", records}, scratch.path() + "/err2.txt");
  const auto second_port = port_of(second.read_line());
  ASSERT_NE(second_port, 0) << second.err();

  // Both started on an empty folder; the second one's first record takes the
  // number after the first one's.
  EXPECT_EQ(status_of_bad_metadata(first_port), 400);
  const auto one = files_of(records);
  EXPECT_EQ(status_of_bad_metadata(second_port), 400);
  expect_one_record_numbered(one, records, "0002");
  const auto two = files_of(records);
  EXPECT_EQ(status_of_bad_metadata(first_port), 400);
  expect_one_record_numbered(two, records, "0003");
}

TEST(SubmitBackendProgram, HelpUnknownOptionsAndBadValues) {
  scratch_folder scratch;
  const std::string err_path = scratch.path() + "/err.txt";
  const std::vector<std::string> options = {
      "--records",      "--bind",          "--port",          "--names",     "--trust",       "--ca-out",
      "--metadata",     "--upload",        "--upload-body",   "--upload-id", "--server-address",
      "--response-data", "--aux4",         "--aux5",          "--stall-ms",  "--agent",       "--trickle-ms",
      "--trickle-bytes", "--known-upload-ids"};
  auto usage_in = [&](const std::string& text) {
    for (const auto& option : options) EXPECT_NE(text.find(option + " "), std::string::npos) << option << "\n" << text;
    std::size_t lines_with_set = 0, lines_with_quit = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      lines_with_set += line.find("set NAME VALUE") != std::string::npos;
      lines_with_quit += line.find("quit") != std::string::npos;
    }
    EXPECT_EQ(lines_with_set, 1u) << text;
    EXPECT_EQ(lines_with_quit, 1u) << text;
  };
  {
    backend_run run({"--help"}, err_path);
    std::string out;
    while (const auto line = run.read_line()) out += *line + "\n";
    EXPECT_EQ(run.wait(), 0);
    usage_in(out);
    EXPECT_EQ(run.err(), "");
  }
  // A word it can't take: one line naming it, then the one usage line.
  const std::string usage_line = "usage: kvn_submit_backend --records DIR [--NAME VALUE]... (--help: every option)\n";
  struct wrong_word {
    std::vector<std::string> args;
    std::string line;
  };
  const wrong_word wrong_words[] = {
      {{"--frob"}, "kvn_submit_backend: unknown option --frob\n"},
      {{"--frob", "x"}, "kvn_submit_backend: unknown option --frob\n"},
      {{"--records", scratch.path(), "--frob=1"}, "kvn_submit_backend: unknown option --frob\n"},
      {{"--records", scratch.path(), "frob"}, "kvn_submit_backend: unexpected argument frob\n"},
      {{"--port", "0"}, "kvn_submit_backend: missing --records DIR\n"},
  };
  for (const wrong_word& w : wrong_words) {
    SCOPED_TRACE(w.line);
    backend_run run(w.args, err_path);
    EXPECT_EQ(run.read_line(), std::nullopt);
    EXPECT_EQ(run.wait(), 2);
    EXPECT_EQ(run.err(), w.line + usage_line);
  }
  // A port that is taken: a listening socket of the test's.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  socklen_t size = sizeof(address);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  // A records folder holding a record numbered past the last four-digit number.
  const std::string past = scratch.path() + "/past";
  std::filesystem::create_directory(past);
  std::ofstream(past + "/123456.json") << "{}";
  struct row {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const row rows[] = {
      {{"--records", scratch.path(), "--port", "x"}, 2, "kvn_submit_backend: bad option --port x\n"},
      {{"--records", "--help"}, 2, "kvn_submit_backend: missing value of --records\n"},
      {{"--records", scratch.path(), "--agent", "--frob"}, 2, "kvn_submit_backend: missing value of --agent\n"},
      {{"--records", scratch.path(), "--port", port}, 1,
       "kvn_submit_backend: cannot listen on 127.0.0.1:" + port + ": Address already in use\n"},
      {{"--records", past}, 1,
       "kvn_submit_backend: the records folder " + past +
           " is full: it holds record 123456, past 9999, the last number whose name sorts as a number\n"},
  };
  for (const row& r : rows) {
    std::string label;
    for (const auto& a : r.args) label += a + " ";
    SCOPED_TRACE(label);
    backend_run run(r.args, err_path);
    EXPECT_EQ(run.read_line(), std::nullopt);
    EXPECT_EQ(run.wait(), r.code);
    EXPECT_EQ(run.err(), r.err);
  }
  ::close(taken);
  // The --NAME=VALUE form takes any value, "--" at its start included.
  {
    backend_run run({"--records=" + scratch.path() + "/--records", "--agent=--help"}, err_path);
    const auto line = run.read_line();
    EXPECT_TRUE(line && line->rfind("listening ", 0) == 0) << run.err();
    EXPECT_TRUE(std::filesystem::is_directory(scratch.path() + "/--records"));
  }
}

}  // namespace
