// The packer end to end: seeded test data packed and uploaded to the stand-in
// backend (which counts and drops the body, so that it is not what limits the
// rate), beside the system's gzip over the same data in the same run.
//
//   packer_bench [--rounds N] [--dump-mib N] [--logs-mb N] [OPTION...]
//
// The benchmark library's options are read by the library (--help prints the usage, a
// word neither takes is named and ends the program with 1) and change nothing here but
// for two: a --benchmark_filter= that does not name "packer" (scripts/bench passes the
// library's options to every program) skips the run, and --benchmark_list_tests prints
// the run's name, "packer", without running it.
//
// Data (written into a fresh machine folder of its own, removed at the end, at
// C:\ProgramData\PackerBench):
// - a dump of 1 GiB in 64 KiB blocks: 40 % zero pages (a 16-byte record at the start
//   of each 4 KiB page), 30 % pointer tables, 15 % text, 15 % random bytes;
// - a tree of 200 MB of log files (log lines with times, thread ids, levels, module
//   tags and messages) in 20 folders, files of 4 KiB to 4 MiB.
// Their gzip ratios are printed with the results.
//
// Each measurement runs the upload in a child process of this program: throughput
// is the input bytes divided by the time from the upload's start to the backend's
// 200, and the peak memory is the child's VmHWM. Beside it, in each round: `gzip -6
// -c dump > /dev/null` and `tar cf - logs | gzip -6 > /dev/null`, timed the same
// way. The goal: at least 0.95 of their throughput, with a peak below 32 MiB.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/arguments.h"
#include "bench/fixed_sequence.h"
#include "bench/own_machine.h"
#include "framework/core/text_conversion.h"
#include "framework/net/vw_client.h"
#include "kestrox/packer.h"
#include "kestrox/payload_contents.h"
#include "platform/base/machine.h"
#include "platform/http/trust_store.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

using kvn::bench::generator;

const char* const words[] = {"connection", "request",  "timeout", "server", "payload", "status", "update",
                             "signature",  "database", "scan",    "file",   "engine",  "module", "loaded",
                             "failed",     "success",  "retry",   "queue",  "thread",  "handle", "registry",
                             "value",      "settings", "service", "driver", "process", "memory", "network",
                             "proxy",      "license",  "product", "version"};
constexpr std::size_t word_count = sizeof words / sizeof words[0];

void append_words(generator& g, std::string& out, int count) {
  for (int i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += words[g.below(word_count)];
  }
}

void write_dump(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  generator g{0x5eed0001};
  std::vector<char> block(65536);
  for (std::uint64_t written = 0; written < size; written += block.size()) {
    const std::uint32_t kind = g.below(100);
    if (kind < 40) {
      std::fill(block.begin(), block.end(), 0);
      for (std::size_t page = 0; page < block.size(); page += 4096)
        for (int i = 0; i < 2; ++i) {
          const std::uint64_t v = g.next();
          std::memcpy(block.data() + page + 8 * i, &v, 8);
        }
    } else if (kind < 70) {
      for (std::size_t at = 0; at < block.size(); at += 8) {
        const std::uint64_t v = g.below(4) == 0 ? g.below(256) : 0x00007ff600000000ull + (g.below(1 << 16) << 4);
        std::memcpy(block.data() + at, &v, 8);
      }
    } else if (kind < 85) {
      std::string text;
      while (text.size() < block.size()) {
        append_words(g, text, 3 + static_cast<int>(g.below(9)));
        text += "\r\n";
      }
      std::memcpy(block.data(), text.data(), block.size());
    } else {
      for (std::size_t at = 0; at < block.size(); at += 8) {
        const std::uint64_t v = g.next();
        std::memcpy(block.data() + at, &v, 8);
      }
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
  }
}

const char* const levels[] = {"debug", "info", "info", "info", "notice", "warning", "error"};
const char* const modules[] = {"kestrox", "net_diag", "vw", "settings", "updater", "scanner", "crashguard"};

// Files of 4 KiB to 4 MiB in 20 folders until `total` bytes.
void write_logs(const fs::path& root, std::uint64_t total) {
  generator g{0x5eed0002};
  std::uint64_t written = 0;
  int file = 0;
  std::string line;
  while (written < total) {
    const fs::path folder = root / ("Component" + std::to_string(file % 20));
    fs::create_directories(folder);
    std::ofstream out(folder / ("trace" + std::to_string(file) + ".log"), std::ios::binary | std::ios::trunc);
    std::uint64_t size = 4096ull << g.below(11);  // 4 KiB .. 4 MiB
    size = std::min(size, total - written);
    std::string text;
    std::uint64_t ms = 1765616400000ull + g.below(1000000);
    while (text.size() < size) {
      ms += g.below(5000);
      char head[96];
      std::snprintf(head, sizeof head, "2026-12-13 %02u:%02u:%02u.%03u [%5u:%5u] %-7s %-10s ",
                    static_cast<unsigned>(ms / 3600000 % 24), static_cast<unsigned>(ms / 60000 % 60),
                    static_cast<unsigned>(ms / 1000 % 60), static_cast<unsigned>(ms % 1000), 4000 + g.below(8),
                    1000 + g.below(64), levels[g.below(7)], modules[g.below(7)]);
      text += head;
      append_words(g, text, 4 + static_cast<int>(g.below(10)));
      if (g.below(3) == 0) {
        char number[48];
        std::snprintf(number, sizeof number, " 0x%08x (%u)", static_cast<unsigned>(g.next()), g.below(100000));
        text += number;
      }
      text += "\r\n";
    }
    text.resize(size);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    written += size;
    ++file;
  }
}

std::uint64_t tree_bytes(const fs::path& root) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

// Runs `argv`, returns its standard output; the wall time in `seconds`.
std::string run(const std::vector<std::string>& args, double& seconds) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  const auto start = clock_type::now();
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed: " + text);
  return text;
}

std::string field(const std::string& text, const std::string& name) {
  const auto at = text.find(name + "=");
  if (at == std::string::npos) throw std::runtime_error("no " + name + " in '" + text + "'");
  const auto start = at + name.size() + 1;
  return text.substr(start, text.find_first_of(" \n", start) - start);
}

// The stand-in backend as a child process that counts and drops upload bodies.
class backend {
 public:
  backend(const std::string& program, const std::string& records) {
    std::vector<std::string> args = {program,  "--records", records, "--trust", kvn::platform::machine_ca_file(),
                                     "--upload-body", "discard"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start the stand-in backend " + program);
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0 && ::read(out[0], &c, 1) == 1) line += c;
    ::close(out[0]);
    if (line.rfind("listening ", 0) != 0) throw std::runtime_error("the stand-in backend did not start");
    port_ = std::stoi(line.substr(10));
  }
  ~backend() {
    ::close(to_child_);
    for (int i = 0; i < 500 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) ::usleep(10000);
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int port_ = 0;
};

std::uint64_t vmhwm_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Child: one upload, timed from its start to the backend's 200.
int send(const std::string& what, int port, const std::wstring& path) {
  kvn::vw::Client client(1, kvn::net::Url::Parse(L"https://localhost:" + std::to_wstring(port)), kvn::vw::IdentityInfo{});
  const auto response = client.Submit(client.BaseUrl(), {1, 2, 3});
  if (response.kind != 3) throw std::runtime_error("the backend does not want the payload");
  double seconds = 0;
  if (what == "dump") {
    kvn::kestrox::PayloadFile dump(1, path);
    const auto start = clock_type::now();
    kvn::kestrox::Packer::SendFileUsingGZip(client, response, dump);
    seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  } else {
    std::vector<kvn::kestrox::FileInfo> contents;
    for (const auto& record : kvn::kestrox::collect_files_info_without_redirection({path}, L"*.log", true))
      contents.push_back({std::make_shared<kvn::kestrox::PayloadFile>(2, record.path), L"", false});
    const auto start = clock_type::now();
    if (!kvn::kestrox::Packer::SendFilesUsingTarGzip(client, response, L"LogFiles-Bench", contents))
      throw std::runtime_error("a log file could not be read");
    seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  }
  std::printf("upload_seconds=%.3f vmhwm_kib=%llu\n", seconds, static_cast<unsigned long long>(vmhwm_kib()));
  return 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A whole number from 1 to `most` (digits only), else nullopt.
std::optional<std::uint64_t> count(const char* text, std::uint64_t most) {
  std::uint64_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [after, error] = std::from_chars(text, end, value);
  if (error != std::errc() || after != end || *text < '0' || *text > '9' || value < 1 || value > most)
    return std::nullopt;
  return value;
}

void print_usage() {
  std::printf(
      "usage: packer_bench [--rounds N] [--dump-mib N] [--logs-mb N] [OPTION...]\n"
      "The packer end to end: seeded test data packed and uploaded to the stand-in\n"
      "backend, beside the system's gzip over the same data.\n"
      "It works in a machine folder of its own, made in the temporary folder (TMPDIR,\n"
      "else /tmp) and removed at its end, an interrupt included.\n"
      "  --rounds N                     rounds of measurements (3)\n"
      "  --dump-mib N                   the dump's size in MiB (1024)\n"
      "  --logs-mb N                    the log files' total size in MB (200)\n"
      "  --benchmark_filter=REGEX       runs only when REGEX holds \"packer\"\n"
      "  --benchmark_list_tests[=true]  prints its one run's name, \"packer\"\n"
      "  --help                         this text\n"
      "The benchmark library's other options are taken and change nothing here\n"
      "(scripts/bench passes them to every program).\n");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 5 && std::string(argv[1]) == "--send")
      return send(argv[2], std::atoi(argv[3]), kvn::to_wide(std::string(argv[4])));

    int rounds = 3;
    std::uint64_t dump_bytes = 1ull << 30;
    std::uint64_t logs_bytes = 200000000;
    // Its own options are taken out here; the words left go to the benchmark library's
    // reader, which answers --help and names any word it does not take either.
    kvn::bench::own_run_arguments library_words(argv[0], "packer");
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--rounds" || arg == "--dump-mib" || arg == "--logs-mb") {
        const auto value = i + 1 < argc ? count(argv[i + 1], arg == "--rounds" ? 1000 : 1000000) : std::nullopt;
        if (!value) {
          std::fprintf(stderr, "packer_bench: %s takes a number from 1 to %d\n", arg.c_str(),
                       arg == "--rounds" ? 1000 : 1000000);
          return 1;
        }
        if (arg == "--rounds") rounds = static_cast<int>(*value);
        else if (arg == "--dump-mib") dump_bytes = *value << 20;
        else logs_bytes = *value * 1000000;
        ++i;
        continue;
      }
      library_words.pass_on(argv[i]);
    }
    if (const auto ended = library_words.read(print_usage)) return *ended;
    // Its data and the uploads' records go into a machine of its own; the --send child
    // above works in its parent's.
    static const kvn::bench::own_machine machine;
    const std::string self = fs::canonical("/proc/self/exe").string();
    const fs::path root = fs::path(kvn::platform::machine::current().drive_folder('C')) / "ProgramData" / "PackerBench";
    const fs::path dump = root / "dump" / "crash.dmp";
    const fs::path logs = root / "logs";
    fs::remove_all(root);
    std::printf("writing the test data...\n");
    std::fflush(stdout);
    write_dump(dump, dump_bytes);
    write_logs(logs, logs_bytes);
    const std::uint64_t logs_total = tree_bytes(logs);

    const fs::path records = root / "records";
    fs::create_directories(records);
    backend stand_in(KVN_SUBMIT_BACKEND_PATH, records.string());
    const std::string port = std::to_string(stand_in.port());

    struct subject {
      const char* name;
      std::uint64_t bytes;
      std::string win_path;
      std::vector<std::string> baseline;
      std::vector<double> ours, theirs;
      std::uint64_t peak_kib = 0;
      std::uint64_t gzip_bytes = 0;
    };
    std::vector<subject> subjects = {
        {"dump", dump_bytes, "C:\\ProgramData\\PackerBench\\dump\\crash.dmp",
         {"/bin/sh", "-c", "gzip -6 -c '" + dump.string() + "' > /dev/null"},
         {},
         {}},
        {"logs", logs_total, "C:\\ProgramData\\PackerBench\\logs",
         {"/bin/sh", "-c", "tar cf - -C '" + root.string() + "' logs | gzip -6 > /dev/null"},
         {},
         {}}};
    for (auto& s : subjects) {
      // Ratios of the data as the system's gzip compresses it, and a first read that
      // brings the files into the page cache for every measurement alike.
      double unused;
      const std::string count = s.name == std::string("dump")
                                    ? "gzip -6 -c '" + dump.string() + "' | wc -c"
                                    : "tar cf - -C '" + root.string() + "' logs | gzip -6 | wc -c";
      s.gzip_bytes = std::strtoull(run({"/bin/sh", "-c", count}, unused).c_str(), nullptr, 10);
    }
    for (int round = 0; round < rounds; ++round) {
      for (auto& s : subjects) {
        double seconds = 0;
        run(s.baseline, seconds);
        s.theirs.push_back(static_cast<double>(s.bytes) / seconds);
        double total = 0;
        const std::string out = run({self, "--send", s.name, port, s.win_path}, total);
        s.ours.push_back(static_cast<double>(s.bytes) / std::stod(field(out, "upload_seconds")));
        s.peak_kib = std::max<std::uint64_t>(s.peak_kib, std::stoull(field(out, "vmhwm_kib")));
        std::printf("round %d %-4s  gzip %7.1f MB/s  packer %7.1f MB/s  peak %.1f MiB\n", round + 1, s.name,
                    s.theirs.back() / 1e6, s.ours.back() / 1e6, static_cast<double>(s.peak_kib) / 1024);
        std::fflush(stdout);
      }
    }
    std::printf("\n%-5s %12s %10s %14s %14s %7s %10s\n", "data", "bytes", "gzip ratio", "gzip MB/s", "packer MB/s",
                "ratio", "peak MiB");
    bool met = true;
    for (const auto& s : subjects) {
      const double theirs = median(s.theirs);
      const double ours = median(s.ours);
      const double peak = static_cast<double>(s.peak_kib) / 1024;
      std::printf("%-5s %12llu %10.2f %14.1f %14.1f %7.3f %10.1f\n", s.name, static_cast<unsigned long long>(s.bytes),
                  static_cast<double>(s.bytes) / static_cast<double>(s.gzip_bytes), theirs / 1e6, ours / 1e6,
                  ours / theirs, peak);
      met = met && ours >= 0.95 * theirs && peak < 32;
    }
    std::printf("(medians of %d rounds; goal: ratio >= 0.95 and peak < 32 MiB: %s)\n", rounds, met ? "met" : "NOT met");
    fs::remove_all(root);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "packer_bench: %s\n", e.what());
    return 1;
  }
}
