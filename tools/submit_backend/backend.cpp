#include "tools/submit_backend/backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "framework/gpb/gpb.h"
#include "testing/https_server.h"

namespace kvn::tools::submit_backend {

namespace {

std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> from_hex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int value = 0;
    for (std::size_t j = i; j < i + 2; ++j) {
      const char c = text[j];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= c - '0';
      else if (c >= 'a' && c <= 'f') value |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') value |= c - 'A' + 10;
      else return std::nullopt;
    }
    out += static_cast<char>(value);
  }
  return out;
}

std::optional<std::int64_t> to_int64(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0') return std::nullopt;
  return value;
}

bool valid_answer(const std::string& mode, bool upload) {
  if (mode.rfind("status:", 0) == 0) {
    const auto code = to_int64(mode.substr(7));
    return code && *code >= 100 && *code <= 999;
  }
  if (upload && mode.rfind("early:", 0) == 0) {
    const auto code = to_int64(mode.substr(6));
    return code && *code >= 100 && *code <= 999;
  }
  if (!upload && mode.rfind("padded:", 0) == 0) {
    const auto size = to_int64(mode.substr(7));
    return size && *size >= 0 && *size <= (std::int64_t{1} << 32);
  }
  if (upload) return mode == "ok" || mode == "reset" || mode == "stall" || mode == "slow-read";
  return mode == "wanted" || mode == "not-wanted" || mode == "postpone" || mode == "no-type" || mode == "empty" ||
         mode == "reset" || mode == "stall" || mode == "garbage" || mode == "trickle";
}

std::vector<std::string> split_names(const std::string& text) {
  std::vector<std::string> names;
  std::stringstream in(text);
  std::string name;
  while (std::getline(in, name, ','))
    if (!name.empty()) names.push_back(name);
  return names;
}

// SHA-1 of `data` as raw bytes.
std::string sha1(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

Json::Value identity_json(const Identity& identity) {
  Json::Value out;
  Json::Value present(Json::arrayValue);
  if (identity.has_guid()) present.append("guid"), out["guid"] = identity.guid();
  if (identity.has_aux_text_2()) present.append("aux_text_2");
  if (identity.has_aux_text_3()) present.append("aux_text_3");
  if (identity.has_account_uid()) present.append("account_uid"), out["account_uid"] = identity.account_uid();
  if (identity.has_aux_kind_5()) present.append("aux_kind_5");
  if (identity.has_aux_number_6()) present.append("aux_number_6");
  if (identity.has_aux_text_7()) present.append("aux_text_7");
  if (identity.has_aux_text_8()) present.append("aux_text_8");
  if (identity.has_edition()) present.append("edition"), out["edition"] = to_hex(identity.edition());
  if (identity.has_running_version())
    present.append("running_version"), out["running_version"] = to_hex(identity.running_version());
  if (identity.has_hardware_id()) present.append("hardware_id"), out["hardware_id"] = to_hex(identity.hardware_id());
  out["present"] = present;
  return out;
}

Json::Value winqual_json(const com::korvane::winqual::VwWinQualMetadata& m) {
  Json::Value out;
  Json::Value present(Json::arrayValue);
  if (m.has_guid()) present.append("guid"), out["guid"] = m.guid();
  if (m.has_version()) present.append("version"), out["version"] = m.version();
  if (m.has_os_version()) present.append("os_version"), out["os_version"] = m.os_version();
  if (m.has_aux_flag_4()) present.append("aux_flag_4");
  if (m.has_aux_text_5()) present.append("aux_text_5");
  if (m.has_type()) present.append("type"), out["type"] = static_cast<int>(m.type());
  if (m.has_payload_size()) present.append("payload_size"), out["payload_size"] = Json::Int64(m.payload_size());
  if (m.has_timestamp()) present.append("timestamp"), out["timestamp"] = Json::Int64(m.timestamp());
  if (m.has_build_job_name()) present.append("build_job_name"), out["build_job_name"] = m.build_job_name();
  if (m.has_build_job_url()) present.append("build_job_url"), out["build_job_url"] = m.build_job_url();
  if (m.has_reporting_fraction())
    present.append("reporting_fraction"), out["reporting_fraction"] = m.reporting_fraction();
  if (m.has_product()) present.append("product"), out["product"] = m.product();
  if (m.has_aux_flag_15()) present.append("aux_flag_15");
  if (m.has_aux_text_16()) present.append("aux_text_16");
  if (m.has_hardware_id()) present.append("hardware_id"), out["hardware_id"] = to_hex(m.hardware_id());
  if (m.has_forced()) present.append("forced"), out["forced"] = m.forced();
  if (m.file_names_size() > 0) {
    present.append("file_names");
    Json::Value names(Json::arrayValue);
    for (const auto& name : m.file_names()) names.append(name);
    out["file_names"] = names;
  }
  out["present"] = present;
  return out;
}

// The decoded metadata request, and whether its body starts with the digest
// field over the rest of the body.
void decode_metadata_request(const std::string& body, Json::Value& record) {
  // Field 1 (a VwMetadata of 22 bytes) holding field 1 (20 bytes) comes first.
  const bool digest_first = body.size() >= 24 && static_cast<unsigned char>(body[0]) == 0x0A &&
                            static_cast<unsigned char>(body[1]) == 0x16 &&
                            static_cast<unsigned char>(body[2]) == 0x0A &&
                            static_cast<unsigned char>(body[3]) == 0x14;
  record["digest_over_rest"] = digest_first && body.compare(4, 20, sha1(std::string_view(body).substr(24))) == 0;

  VwRequest request;
  const bool parsed = request.ParseFromString(body);
  record["parsed"] = parsed;
  if (!parsed) return;
  Json::Value out;
  Json::Value present(Json::arrayValue);
  if (request.has_metadata()) {
    present.append("metadata");
    out["digest"] = request.metadata().has_digest() ? to_hex(request.metadata().digest()) : std::string();
  }
  if (request.has_identity()) present.append("identity"), out["identity"] = identity_json(request.identity());
  if (request.has_request_type()) present.append("request_type"), out["request_type"] = request.request_type();
  if (request.has_client_id()) present.append("client_id"), out["client_id"] = request.client_id();
  if (request.has_timestamp()) present.append("timestamp"), out["timestamp"] = Json::Int64(request.timestamp());
  if (request.has_payload()) present.append("payload"), out["payload"] = to_hex(request.payload());
  if (request.has_app_type()) present.append("app_type"), out["app_type"] = request.app_type();
  out["present"] = present;
  out["unknown_fields"] = to_hex(request.unknown_fields());
  record["request"] = out;

  com::korvane::winqual::VwWinQualMetadata metadata;
  if (request.has_payload() && metadata.ParseFromString(request.payload()))
    record["payload_winqual"] = winqual_json(metadata);
}

std::string reason_of(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string http_answer(int code, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reason_of(code) + "\r\n";
  out += "Content-Type: application/octet-stream\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return out + body;
}

std::string wanted_address_bytes(const options& o) {
  const std::string& text = o.server_address.empty() ? o.bind : o.server_address;
  if (text.rfind("hex:", 0) == 0) return from_hex(text.substr(4)).value_or(std::string());
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return {};
  return std::string(reinterpret_cast<const char*>(&address), 4);
}

// The body of a metadata answer for the answering modes that carry a message.
std::string metadata_answer_body(const options& o) {
  if (o.metadata == "empty") return {};
  if (o.metadata == "garbage") return std::string("\xff\xff\xff\xff", 4);
  VwResponse response;
  auto* resolution = response.mutable_resolution();
  const bool wanted = o.metadata == "wanted" || o.metadata == "trickle" || o.metadata.rfind("padded:", 0) == 0;
  if (wanted) {
    resolution->set_resolution_type(VwPlainDataResolution::RESOLUTION_WANTED);
    resolution->set_upload_id(from_hex(o.upload_id).value_or(std::string()));
    if (o.server_address != "none") resolution->set_server_address(wanted_address_bytes(o));
  } else if (o.metadata == "not-wanted") {
    resolution->set_resolution_type(VwPlainDataResolution::RESOLUTION_NOT_WANTED);
  } else if (o.metadata == "postpone") {
    resolution->set_resolution_type(VwPlainDataResolution::RESOLUTION_POSTPONE);
  }
  if (o.aux4) resolution->set_aux_value_4(*o.aux4);
  if (o.aux5) resolution->set_aux_value_5(*o.aux5);
  if (o.response_data != "none") response.set_response_data(from_hex(o.response_data).value_or(std::string()));
  std::string body = response.SerializeAsString();
  if (o.metadata.rfind("padded:", 0) == 0) {
    // An unknown length-delimited field (number 1000) that a reader skips: the
    // answer stays valid whatever its size.
    const auto want = static_cast<std::uint64_t>(*to_int64(o.metadata.substr(7)));
    std::string field = "\xc2\x3e";  // tag of field 1000, wire type 2
    const std::uint64_t room = want > body.size() + 16 ? want - body.size() - 16 : 0;
    std::uint64_t length = room;
    do {
      field += static_cast<char>((length & 0x7F) | (length > 0x7F ? 0x80 : 0));
      length >>= 7;
    } while (length != 0);
    body += field;
    body.append(static_cast<std::size_t>(room), 'p');
  }
  return body;
}

// The checks of an upload's body, fed as it arrives: one complete gzip member (its
// CRC and length checked) and nothing after it; when the member is named "*.tar",
// the names of its tar entries.
class upload_checker {
 public:
  upload_checker() {
    stream_.zalloc = Z_NULL;
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
    ok_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
    header_.name = reinterpret_cast<Bytef*>(name_);
    header_.name_max = sizeof(name_) - 1;
    if (ok_) inflateGetHeader(&stream_, &header_);
  }
  ~upload_checker() { inflateEnd(&stream_); }
  upload_checker(const upload_checker&) = delete;
  upload_checker& operator=(const upload_checker&) = delete;

  void feed(const char* data, std::size_t size) {
    if (!ok_ || size == 0) return;
    if (ended_) return fail("bytes after the gzip member");
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream_.avail_in = static_cast<uInt>(size);
    unsigned char out[65536];
    while (stream_.avail_in > 0 && !ended_) {
      stream_.next_out = out;
      stream_.avail_out = sizeof(out);
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return fail("the body is no valid gzip stream");
      if (header_.done == 1 && !named_) {
        named_ = true;
        member_name_ = name_;
        tar_ = member_name_.size() >= 4 && member_name_.compare(member_name_.size() - 4, 4, ".tar") == 0;
      }
      scan(out, sizeof(out) - stream_.avail_out);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        if (stream_.avail_in > 0) return fail("bytes after the gzip member");
      }
      if (rc == Z_BUF_ERROR) break;
    }
  }

  // Why the body is refused, or "" when it is a whole gzip member (and a whole tar
  // stream when it is named so) holding every name of `announced`.
  std::string verdict(const std::vector<std::string>& announced) const {
    if (!ok_) return error_;
    if (!ended_) return "the gzip stream is incomplete";
    if (tar_ && !tar_ended_) return "the tar stream is incomplete";
    for (const auto& wanted : announced) {
      const std::string name = slashes(wanted);
      // A content packed under a folder of its own (the settings export) is
      // announced by its name alone and archived inside that folder.
      const auto holds = [&name](const std::string& entry) {
        return entry == name ||
               (entry.size() > name.size() && entry.compare(entry.size() - name.size(), name.size(), name) == 0 &&
                entry[entry.size() - name.size() - 1] == '/');
      };
      const bool found = tar_ ? std::any_of(entries_.begin(), entries_.end(), holds)
                              : base_name(name) == slashes(member_name_);
      if (!found) return "the archive has no entry '" + wanted + "' that the metadata names";
    }
    return {};
  }

  const std::vector<std::string>& entries() const { return entries_; }
  const std::string& member_name() const { return member_name_; }

 private:
  static std::string slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
  }
  static std::string base_name(const std::string& path) {
    const auto cut = path.rfind('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
  }

  void fail(const std::string& why) {
    if (ok_) error_ = why;
    ok_ = false;
  }

  // Walks the tar headers of the decompressed bytes.
  void scan(const unsigned char* data, std::size_t size) {
    if (!tar_) return;
    while (size > 0 && ok_) {
      if (skip_ > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, size));
        if (collect_long_name_) long_name_.append(reinterpret_cast<const char*>(data), n);
        skip_ -= n;
        data += n;
        size -= n;
        continue;
      }
      const std::size_t n = std::min(size, std::size_t{512} - block_.size());
      block_.append(reinterpret_cast<const char*>(data), n);
      data += n;
      size -= n;
      if (block_.size() < 512) continue;
      header(block_);
      block_.clear();
    }
  }

  void header(const std::string& block) {
    if (tar_ended_) return;  // zero blocks after the end
    if (block.find_first_not_of('\0') == std::string::npos) {
      tar_ended_ = true;
      return;
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    const unsigned stored = static_cast<unsigned>(std::strtoul(block.substr(148, 8).c_str(), nullptr, 8));
    if (stored != sum) return fail("a tar header's checksum is wrong");
    const std::uint64_t size = std::strtoull(block.substr(124, 12).c_str(), nullptr, 8);
    std::string name = block.substr(0, 100);
    name.resize(std::strlen(name.c_str()));
    if (collect_long_name_) {
      collect_long_name_ = false;
      name = long_name_;
      name.resize(std::strlen(name.c_str()));
    }
    const bool long_link = block[156] == 'L' && name == "././@LongLink";
    if (long_link) {
      collect_long_name_ = true;
      long_name_.clear();
    } else {
      entries_.push_back(slashes(name));
    }
    skip_ = (size + 511) / 512 * 512;
    // A long name's data is taken whole, padding included; its own length counts.
    if (long_link) skip_ = (size + 511) / 512 * 512;
  }

  z_stream stream_{};
  gz_header header_{};
  char name_[1024] = {};
  bool ok_ = false;
  bool ended_ = false;
  bool named_ = false;
  bool tar_ = false;
  bool tar_ended_ = false;
  std::string error_;
  std::string member_name_;
  std::string block_;
  std::uint64_t skip_ = 0;
  bool collect_long_name_ = false;
  std::string long_name_;
  std::vector<std::string> entries_;
};

// Writes all of `content` to `fd`; the error (naming `path`) when a write fails, an
// empty text when every byte is written.
std::string write_all(int fd, const std::string& content, const std::string& path) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "cannot write " + path + ": " + std::strerror(n < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes a file whole under a temporary name, then renames it into place; the error
// (naming the path) when either fails, an empty text when it is written.
std::string write_file(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
  if (std::string error = write_all(fd, content, path); !error.empty()) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return error;
  }
  if (::close(fd) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return error;
  }
  return {};
}

// Appends to a file, making its folder when missing (with `folder_mode`, whatever the
// umask; the folders above it as the umask makes them); the error (naming the path) when
// it can't, an empty text when it is written.
std::string append_file(const std::string& path, const std::string& content, mode_t folder_mode = 0755) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code error;
  if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
    error.clear();
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
    if (!error && ::mkdir(folder.c_str(), folder_mode) != 0 && errno != EEXIST)
      error = std::error_code(errno, std::generic_category());
    else if (!error && ::chmod(folder.c_str(), folder_mode) != 0)
      error = std::error_code(errno, std::generic_category());
  }
  if (error) return "cannot make the folder of " + path + ": " + error.message();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
  if (std::string failure = write_all(fd, content, path); !failure.empty()) {
    ::close(fd);
    return failure;
  }
  if (::close(fd) != 0) return "cannot write " + path + ": " + std::strerror(errno);
  return {};
}

// Records are named by their number in four digits ("0001.json" and "0001.body"),
// and their readers take them in name order: four-digit names sort as numbers up to
// this one, so no record is numbered past it.
constexpr int kLastRecord = 9999;

// The highest record number in a records folder: names of digits (of any length)
// ending in ".json" or ".body", the body of a record being written before its JSON;
// temporary files ("*.tmp") and probes (".probe-*") are not records. 0 when there is
// none; past kLastRecord as kLastRecord + 1. `digits`: that number as its name gives
// it, without leading zeros.
std::string highest_record(const std::string& folder, int& highest, std::string& digits) {
  digits = "0";
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.size() <= 5) continue;
    const std::string stem = name.substr(0, name.size() - 5);
    const std::string kind = name.substr(name.size() - 5);
    if (kind != ".json" && kind != ".body") continue;
    if (!std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string number = stem.substr(std::min(stem.find_first_not_of('0'), stem.size()));
    if (number.empty()) number = "0";
    if (number.size() > digits.size() || (number.size() == digits.size() && number > digits)) digits = number;
  }
  highest = digits.size() > 5 ? kLastRecord + 1 : std::min(std::stoi(digits), kLastRecord + 1);
  if (error) return "cannot read the records folder " + folder + ": " + error.message();
  return {};
}

// Makes every missing level of `folder` 0700 whatever the umask, the folders it finds
// staying as they are: records hold what clients sent, and a folder others may write
// would let them add or remove the records it numbers on from. The error of the first
// level it can't make, else an empty code.
std::error_code make_private_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  struct stat st{};
  for (std::filesystem::path at = folder; !at.empty() && ::lstat(at.c_str(), &st) != 0 && errno == ENOENT;
       at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    if (::mkdir(level->c_str(), 0700) == 0) {
      // Through the folder just made, never a link put at its name since.
      const int made = ::open(level->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int error = made < 0 || ::fchmod(made, 0700) != 0 ? errno : 0;
      if (made >= 0) ::close(made);
      if (error != 0) return std::error_code(error, std::generic_category());
    } else if (errno != EEXIST) {
      return std::error_code(errno, std::generic_category());
    }
  }
  return {};
}

// Makes the records folder with every missing level, checks that a file can be made
// in it and finds the number its next record takes: the one after the highest there.
std::string prepare_records(const std::string& folder, int& next) {
  if (folder.empty()) return "no records folder";
  const std::error_code made = make_private_folders(folder);
  struct stat status{};
  if (::stat(folder.c_str(), &status) != 0)
    return "cannot make the records folder " + folder + ": " + (made ? made.message() : std::strerror(errno));
  if (!S_ISDIR(status.st_mode)) return "the records folder " + folder + " is not a folder";
  const std::string probe = folder + "/.probe-" + std::to_string(::getpid());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot write in the records folder " + folder + ": " + std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  int highest = 0;
  std::string digits;
  if (std::string error = highest_record(folder, highest, digits); !error.empty()) return error;
  if (highest >= kLastRecord)
    return "the records folder " + folder + " is full: it holds record " + digits +
           (highest > kLastRecord ? ", past " + std::to_string(kLastRecord) : std::string()) +
           ", the last number whose name sorts as a number";
  next = highest + 1;
  return {};
}

// Claims the next free record number of a folder from `next` on by creating its body
// file, which fails for a number another backend (or an earlier run) has taken: then
// the following number is tried. The error (naming the path) when no file can be made.
std::string claim_record(const std::string& folder, int& next, int& index) {
  for (;; ++next) {
    if (next > kLastRecord)
      return "the records folder " + folder + " is full: no record is numbered past " + std::to_string(kLastRecord);
    char stem[32];
    std::snprintf(stem, sizeof(stem), "%04d", next);
    const std::string path = folder + "/" + stem + ".body";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      index = next++;
      return {};
    }
    if (errno != EEXIST) return "cannot write " + path + ": " + std::strerror(errno);
  }
}

std::string local_address_of(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return text;
}


// One connection's requests, read piece by piece, so that a body can be counted
// and dropped as it arrives instead of being held.
class connection_reader {
 public:
  connection_reader(int fd, SSL* ssl, const std::atomic<bool>& stopping) : fd_(fd), ssl_(ssl), stopping_(stopping) {}
  ~connection_reader() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  connection_reader(const connection_reader&) = delete;
  connection_reader& operator=(const connection_reader&) = delete;

  // The request line and headers; false on close, error or time-out.
  bool read_head(kvn::testing::received_request& out, int timeout_ms) {
    out = kvn::testing::received_request{};
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!more(timeout_ms)) return false;
    const std::string head = pending_.substr(0, head_end);
    pending_.erase(0, head_end + 4);
    std::size_t start = 0;
    bool first = true;
    while (start <= head.size()) {
      std::size_t end = head.find("\r\n", start);
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(start, end - start);
      start = end + 2;
      if (first) {
        const auto a = line.find(' ');
        const auto b = line.find(' ', a + 1);
        out.method = line.substr(0, a);
        out.target = line.substr(a + 1, b - a - 1);
        first = false;
      } else if (!line.empty()) {
        out.header_lines.push_back(line);
      }
    }
    out.chunked = ::strcasecmp(out.header("Transfer-Encoding").c_str(), "chunked") == 0;
    return true;
  }

  // The body of the request whose head was read: kept in `out` (decoded when
  // chunked), or with `keep` false only counted. `size` is the decoded length.
  bool read_body(kvn::testing::received_request& out, bool keep, std::uint64_t& size, int timeout_ms) {
    size = 0;
    if (out.chunked) {
      for (;;) {
        std::size_t line_end;
        while ((line_end = pending_.find("\r\n", taken_)) == std::string::npos)
          if (!more(timeout_ms)) return false;
        const std::string size_line = pending_.substr(taken_, line_end - taken_);
        if (keep) out.raw_body += size_line + "\r\n";
        taken_ = line_end + 2;
        const std::uint64_t chunk = std::strtoull(size_line.c_str(), nullptr, 16);
        if (!take(out, keep, chunk, timeout_ms)) return false;
        size += chunk;
        while (pending_.size() - taken_ < 2)
          if (!more(timeout_ms)) return false;
        if (keep) out.raw_body += "\r\n";
        taken_ += 2;
        if (chunk == 0) break;
      }
    } else if (const std::string length = out.header("Content-Length"); !length.empty()) {
      size = std::strtoull(length.c_str(), nullptr, 10);
      if (!take(out, keep, size, timeout_ms)) return false;
    }
    compact();
    return true;
  }

  // Every body byte taken from now on also goes to `sink`; with `pace_bytes` > 0
  // the body is taken at most that many bytes every `pace_ms`.
  void watch_body(std::function<void(const char*, std::size_t)> sink, int pace_bytes = 0, int pace_ms = 0) {
    sink_ = std::move(sink);
    pace_bytes_ = pace_bytes;
    pace_ms_ = pace_ms;
  }

  // Waits `ms` unless the server stops meanwhile (false then).
  bool pause_for(int ms) { return pause(ms); }

  bool write(std::string_view data) {
    while (!data.empty()) {
      const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Ends the connection with a TCP reset.
  void reset() {
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
    SSL_free(ssl_);
    ssl_ = nullptr;
    ::close(fd_);
    fd_ = -1;
  }

  // Waits until the peer closes, the server stops or `timeout_ms` passes.
  void wait_for_close(int timeout_ms) {
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline && !stopping_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (SSL_read(ssl_, buffer, sizeof buffer) <= 0) return;
    }
  }

 private:
  // `count` body bytes from the pending bytes and the connection.
  bool take(kvn::testing::received_request& out, bool keep, std::uint64_t count, int timeout_ms) {
    while (count > 0) {
      if (taken_ == pending_.size() && !more(timeout_ms)) return false;
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, pending_.size() - taken_));
      if (pace_bytes_ > 0) {
        n = std::min(n, static_cast<std::size_t>(pace_bytes_));
        if (!pause(pace_ms_)) return false;
      }
      if (sink_) sink_(pending_.data() + taken_, n);
      if (keep) {
        out.body.append(pending_, taken_, n);
        out.raw_body.append(pending_, taken_, n);
      }
      taken_ += n;
      count -= n;
      if (taken_ == pending_.size()) compact();
    }
    return true;
  }

  void compact() {
    pending_.erase(0, taken_);
    taken_ = 0;
  }

  // Waits `ms` unless the server stops meanwhile.
  bool pause(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (stopping_.load()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
    }
    return true;
  }

  // Appends what the connection has next; false on close, error or time-out.
  bool more(int timeout_ms) {
    char buffer[65536];
    // A paced body is read from the connection no faster than it is taken.
    const int want = pace_bytes_ > 0 ? std::min<int>(pace_bytes_, sizeof buffer) : static_cast<int>(sizeof buffer);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (fd_ < 0 || stopping_.load()) return false;
      if (SSL_pending(ssl_) <= 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
          if (std::chrono::steady_clock::now() >= deadline) return false;
          continue;
        }
      }
      const int n = SSL_read(ssl_, buffer, want);
      if (n > 0) {
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
      }
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  }

  int fd_;
  SSL* ssl_;
  const std::atomic<bool>& stopping_;
  std::string pending_;
  std::size_t taken_ = 0;  // bytes of pending_ already consumed
  std::function<void(const char*, std::size_t)> sink_;
  int pace_bytes_ = 0;
  int pace_ms_ = 0;
};

}  // namespace

bool known_option(const std::string& name) {
  static const char* const names[] = {
      "bind",   "port",       "names",    "records",    "trust",          "ca-out",        "metadata",
      "upload", "upload-body", "upload-id", "server-address", "response-data", "aux4",        "aux5",
      "known-upload-ids", "agent", "trickle-ms", "trickle-bytes", "stall-ms"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool set_option(options& target, const std::string& name, const std::string& value) {
  if (name == "bind") {
    in_addr probe{};
    if (inet_pton(AF_INET, value.c_str(), &probe) != 1) return false;
    target.bind = value;
  } else if (name == "port") {
    const auto port = to_int64(value);
    if (!port || *port < 0 || *port > 65535) return false;
    target.port = static_cast<std::uint16_t>(*port);
  } else if (name == "names") {
    target.names = split_names(value);
  } else if (name == "records") {
    target.records = value;
  } else if (name == "trust") {
    target.trust = value;
  } else if (name == "ca-out") {
    target.ca_out = value;
  } else if (name == "metadata") {
    if (!valid_answer(value, false)) return false;
    target.metadata = value;
  } else if (name == "upload") {
    if (!valid_answer(value, true)) return false;
    target.upload = value;
  } else if (name == "upload-body") {
    if (value != "keep" && value != "discard") return false;
    target.upload_body = value;
  } else if (name == "upload-id") {
    if (!from_hex(value)) return false;
    target.upload_id = value;
  } else if (name == "server-address") {
    target.server_address = value;
  } else if (name == "response-data") {
    if (value != "none" && !from_hex(value)) return false;
    target.response_data = value;
  } else if (name == "aux4" || name == "aux5") {
    std::optional<std::int64_t> number;
    if (value != "none" && !(number = to_int64(value))) return false;
    (name == "aux4" ? target.aux4 : target.aux5) = number;
  } else if (name == "known-upload-ids") {
    std::vector<std::string> ids;
    for (const auto& id : split_names(value)) {
      const auto bytes = from_hex(id);
      if (!bytes) return false;
      ids.push_back(to_hex(*bytes));
    }
    target.known_upload_ids = std::move(ids);
  } else if (name == "agent") {
    target.agent = value;
  } else if (name == "trickle-ms" || name == "trickle-bytes") {
    const auto number = to_int64(value);
    if (!number || *number < 1 || *number > 3600000) return false;
    (name == "trickle-ms" ? target.trickle_ms : target.trickle_bytes) = static_cast<int>(*number);
  } else if (name == "stall-ms") {
    const auto ms = to_int64(value);
    if (!ms || *ms < 0 || *ms > 3600000) return false;
    target.stall_ms = static_cast<int>(*ms);
  } else {
    return false;
  }
  return true;
}

server::server(options initial) : options_(std::move(initial)) {
  ::signal(SIGPIPE, SIG_IGN);
  if (const std::string error = prepare_records(options_.records, next_record_); !error.empty())
    throw std::runtime_error(error);

  const auto certs = kvn::testing::make_test_certificates(options_.names);
  ca_pem_ = certs.ca_pem;
  ctx_ = kvn::testing::make_server_tls_context(certs);

  for (const auto& id : options_.known_upload_ids) announced_[id] = {};
  std::string error;
  // A trust folder it makes (a machine's certificates/) is 0700: the machine's owner or
  // root opens it to the machine's other accounts where the machine is opened.
  if (!options_.trust.empty()) error = append_file(options_.trust, ca_pem_, 0700);
  if (error.empty() && !options_.ca_out.empty()) error = write_file(options_.ca_out, ca_pem_);
  if (!error.empty()) {
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    ctx_ = nullptr;
    throw std::runtime_error(error);
  }

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.port);
  inet_pton(AF_INET, options_.bind.c_str(), &address.sin_addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listen_fd_, 16) != 0) {
    // The reason is errno of the failed call; what follows may change it.
    const int error = errno;
    ::close(listen_fd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    ctx_ = nullptr;
    throw std::runtime_error("cannot listen on " + options_.bind + ":" + std::to_string(options_.port) + ": " +
                             std::strerror(error));
  }
  socklen_t size = sizeof(address);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  acceptor_ = std::thread([this] { accept_loop(); });
}

server::~server() {
  stopping_.store(true);
  char byte = 1;
  (void)!::write(wake_[1], &byte, 1);
  acceptor_.join();
  {
    std::lock_guard guard(connections_lock_);
    for (auto& t : connections_) t.join();
  }
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

bool server::set(const std::string& name, const std::string& value) {
  std::lock_guard guard(lock_);
  if (name != "records") return set_option(options_, name, value);
  // Another records folder is made and checked as at the start, and its records
  // are numbered on after those already there.
  int next = 1;
  if (const std::string error = prepare_records(value, next); !error.empty()) {
    std::fprintf(stderr, "kvn_submit_backend: %s\n", error.c_str());
    std::fflush(stderr);
    return false;
  }
  options_.records = value;
  next_record_ = next;
  return true;
}

void server::accept_loop() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, 1000) <= 0 || (fds[1].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A bound on every blocking read of the handshake and of a record, generous
    // enough for a loaded test machine.
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    std::lock_guard guard(connections_lock_);
    connections_.emplace_back([this, fd, ssl] { serve(fd, ssl); });
  }
}

void server::serve(int fd, void* ssl_handle) {
  SSL* ssl = static_cast<SSL*>(ssl_handle);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    ::close(fd);
    ERR_clear_error();
    return;
  }
  const std::string local_address = local_address_of(fd);
  connection_reader connection(fd, ssl, stopping_);
  kvn::testing::received_request request;
  while (connection.read_head(request, 30000)) {
    // The record's number is claimed now; its body and then its JSON are written
    // once the request has been read and answered.
    options o;
    int index = 0;
    std::string unrecorded;
    {
      std::lock_guard guard(lock_);
      o = options_;
      unrecorded = claim_record(o.records, next_record_, index);
    }
    char stem[32];
    std::snprintf(stem, sizeof(stem), "%04d", index);

    const bool metadata = request.target == "/V1/MD";
    const bool upload = request.target.rfind("V1/PD/", 0) == 0 || request.target.rfind("/V1/PD/", 0) == 0;
    const std::string upload_id = upload ? request.target.substr(request.target.find("PD/") + 3) : std::string();

    // The checks of the head, as the real backend makes them.
    int refusal = 0;
    std::string refused;
    auto refuse = [&](int code, const std::string& why) {
      if (refusal != 0) return;
      refusal = code;
      refused = why;
    };
    if (!metadata && !upload) refuse(404, "unknown path");
    if (request.method != "POST") refuse(405, "method " + request.method + " instead of POST");
    if (request.header("User-Agent") != o.agent)
      refuse(400, "agent '" + request.header("User-Agent") + "' instead of '" + o.agent + "'");
    if (request.header("Content-Type") != "application/octet-stream")
      refuse(415, "content type '" + request.header("Content-Type") + "'");
    std::vector<std::string> announced;
    if (upload && refusal == 0) {
      std::lock_guard guard(uploads_lock_);
      const auto known = announced_.find(to_hex(from_hex(upload_id).value_or("\xff\xff\xff")));
      if (known == announced_.end()) {
        refuse(400, "upload id '" + upload_id + "' was never handed out");
      } else {
        announced = known->second;
      }
    }

    const std::string mode = refusal != 0 ? "refused" : metadata ? o.metadata : o.upload;
    // An early answer goes out before any of the body is read.
    const bool early = refusal == 0 && mode.rfind("early:", 0) == 0;
    const bool keep = !(upload && o.upload_body == "discard");
    upload_checker checker;
    if (upload && !early) {
      const bool slow = mode == "slow-read";
      connection.watch_body([&checker](const char* data, std::size_t size) { checker.feed(data, size); },
                            slow ? o.trickle_bytes : 0, slow ? o.trickle_ms : 0);
    }
    std::uint64_t body_size = 0;
    const auto started = std::chrono::steady_clock::now();
    const bool body_read = early || connection.read_body(request, keep, body_size, 30000);
    connection.watch_body(nullptr);
    const auto body_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();

    Json::Value record;
    record["index"] = index;
    record["method"] = request.method;
    record["target"] = request.target;
    Json::Value headers(Json::arrayValue);
    for (const auto& line : request.header_lines) headers.append(line);
    record["headers"] = headers;
    record["host"] = request.header("Host");
    record["user_agent"] = request.header("User-Agent");
    record["local_address"] = local_address;
    record["chunked"] = request.chunked;
    record["body_size"] = Json::UInt64(body_size);
    record["body_read"] = !early;
    record["body_complete"] = body_read;
    record["body_discarded"] = !keep;
    record["body_ms"] = body_ms;
    record["body_file"] = std::string(stem) + ".body";
    record["kind"] = metadata ? "metadata" : upload ? "upload" : "other";
    if (metadata) {
      decode_metadata_request(request.body, record);
      if (refusal == 0 && !record["parsed"].asBool()) refuse(400, "the metadata request does not parse");
      if (refusal == 0 && !record["digest_over_rest"].asBool()) refuse(400, "the metadata digest does not match");
    }
    if (upload && !early && body_read && refusal == 0) {
      const std::string verdict = checker.verdict(announced);
      if (!verdict.empty()) refuse(400, verdict);
      Json::Value entries(Json::arrayValue);
      for (const auto& name : checker.entries()) entries.append(name);
      record["archive_entries"] = entries;
      record["gzip_name"] = checker.member_name();
    }
    const std::string answer = refusal != 0 ? "refused" : mode;
    record["answer"] = answer;
    record["refused"] = refused;

    // A wanted answer hands its upload id out, with the file names the metadata
    // announced, which the upload's archive must then hold.
    const bool wanted = metadata && refusal == 0 &&
                        (mode == "wanted" || mode == "trickle" || mode.rfind("padded:", 0) == 0);
    if (wanted) {
      std::vector<std::string> names;
      const Json::Value& decoded = record;
      for (const auto& name : decoded["payload_winqual"]["file_names"]) names.push_back(name.asString());
      std::lock_guard guard(uploads_lock_);
      announced_[to_hex(from_hex(o.upload_id).value_or(std::string()))] = std::move(names);
    }

    Json::StreamWriterBuilder writer;
    writer["indentation"] = " ";
    if (unrecorded.empty()) unrecorded = write_file(o.records + "/" + stem + ".body", request.body);
    if (unrecorded.empty()) unrecorded = write_file(o.records + "/" + stem + ".json", Json::writeString(writer, record));
    if (!unrecorded.empty()) {
      // A request that can't be recorded is not taken: said here and answered 500.
      std::fprintf(stderr, "kvn_submit_backend: a %s request was not recorded: %s\n", request.target.c_str(),
                   unrecorded.c_str());
      std::fflush(stderr);
      if (body_read) connection.write(http_answer(500, {}));
      return;
    }

    if (!body_read) return;
    if (refusal != 0) {
      connection.write(http_answer(refusal, {}));
      return;
    }
    if (mode == "reset") {
      connection.reset();
      return;
    }
    if (mode == "stall") {
      connection.wait_for_close(o.stall_ms);
      return;
    }
    if (early) {
      // The answer, then the end of the connection: the rest of the body is never read.
      connection.write(http_answer(static_cast<int>(*to_int64(mode.substr(6))), {}));
      return;
    }
    bool sent;
    if (mode.rfind("status:", 0) == 0) {
      sent = connection.write(http_answer(static_cast<int>(*to_int64(mode.substr(7))), {}));
    } else if (upload) {
      sent = connection.write(http_answer(200, {}));
    } else if (mode == "trickle") {
      // The head at once, then the body a byte at a time: a peer that holds the
      // connection open without end.
      const std::string body = metadata_answer_body(o);
      std::string head = http_answer(200, body);
      head.resize(head.size() - body.size());
      sent = connection.write(head);
      for (std::size_t i = 0; sent && i < body.size(); i += static_cast<std::size_t>(o.trickle_bytes)) {
        if (!connection.pause_for(o.trickle_ms)) return;
        sent = connection.write(std::string_view(body).substr(i, static_cast<std::size_t>(o.trickle_bytes)));
      }
    } else if (mode.rfind("padded:", 0) == 0) {
      const std::string body = metadata_answer_body(o);
      sent = connection.write(
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (std::size_t i = 0; sent && i < body.size(); i += 65536) {
        const std::string_view piece = std::string_view(body).substr(i, 65536);
        char size_line[32];
        std::snprintf(size_line, sizeof(size_line), "%zx\r\n", piece.size());
        sent = connection.write(size_line) && connection.write(piece) && connection.write("\r\n");
      }
      sent = sent && connection.write("0\r\n\r\n");
    } else {
      sent = connection.write(http_answer(200, metadata_answer_body(o)));
    }
    if (!sent) return;
  }
}

}  // namespace kvn::tools::submit_backend
