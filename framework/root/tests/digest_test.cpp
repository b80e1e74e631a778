/*
 * Checks MD5, SHA-1 and SHA-256 against Python's hashlib, first on memory fed in pieces of several
 * sizes, then on files hashed through an open handle. Inputs are generated from a seed and written
 * to the scratch folder, where one python3 process digests them in argument order, so results pair
 * with inputs by index. The remaining tests fix the error contract: which message and system code
 * a failed file step carries, and that a hash must be reset before each use.
 */
#include "framework/root/digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/core/exceptions.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/base/handle_table.h"
#include "platform/files/io_object.h"

namespace kvn::root {
namespace {

std::string hex(const std::vector<unsigned char>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  // Lower case, high nibble first, as hexdigest prints it: byte 0xA5 gives "a5".
  return s;
}

std::vector<unsigned char> pattern(std::size_t length, std::uint32_t seed) {
  std::vector<unsigned char> data(length);
  // The seed advances with each byte, so equal length and seed give equal data, and a shorter
  // pattern is a prefix of a longer one with the same seed.
  for (auto& b : data) b = static_cast<unsigned char>((seed = seed * 1103515245 + 12345) >> 16);
  return data;
}

// The test's scratch folder: the machine folder the test main made.
std::string scratch(const std::string& name) {
  const char* machine = std::getenv("KVN_MACHINE");
  return std::string(machine ? machine : ".") + "/" + name;
}

void write_file(const std::string& path, const std::vector<unsigned char>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// "md5 sha1 sha256" hex digests of each file, computed by Python's hashlib.
std::vector<std::array<std::string, 3>> hashlib_digests(const std::vector<std::string>& paths) {
  std::string command =
      "python3 -c 'import hashlib,sys\n"
      "for p in sys.argv[1:]:\n"
      "  d=open(p,\"rb\").read()\n"
      "  print(hashlib.md5(d).hexdigest(),hashlib.sha1(d).hexdigest(),hashlib.sha256(d).hexdigest())'";
  // Each path is wrapped in single quotes for the shell, so a path must not contain one itself.
  for (const auto& p : paths) command += " '" + p + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<std::array<std::string, 3>> result;
  // A failed start gives an empty result and a failing script gives too few lines; callers compare
  // the count with their inputs before indexing.
  if (!pipe) return result;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::istringstream in(line);
    std::array<std::string, 3> d;
    in >> d[0] >> d[1] >> d[2];
    result.push_back(d);
  }
  return result;
}

std::vector<unsigned char> run(detail::basic_hash& hash, const std::vector<unsigned char>& data, std::size_t piece) {
  hash.reset();
  // A piece of 0 means one update with the whole input. With any other piece an empty input makes
  // no update call at all, so finish must also work straight after reset.
  if (piece == 0) {
    hash.update(data.data(), data.size());
  } else {
    for (std::size_t at = 0; at < data.size(); at += piece)
      hash.update(data.data() + at, std::min(piece, data.size() - at));
  }
  std::vector<unsigned char> out(hash.size());
  hash.finish(out.data());
  return out;
}

TEST(Digest, Md5Sha1AndSha256EqualHashlibWholeAndInPieces) {
  // The lengths surround the padding limits of a 64-byte block: 55 bytes plus the 0x80 mark and
  // the 8-byte length fill one block exactly, while 56 need a second. 119 and 120 repeat this one
  // block later.
  const std::size_t lengths[] = {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000, 4097, 1 << 20};
  std::vector<std::vector<unsigned char>> inputs;
  std::vector<std::string> paths;
  for (std::size_t length : lengths) {
    inputs.push_back(pattern(length, static_cast<std::uint32_t>(length) + 5));
    paths.push_back(scratch("data_" + std::to_string(length)));
    write_file(paths.back(), inputs.back());
  }
  const auto expected = hashlib_digests(paths);
  ASSERT_EQ(expected.size(), inputs.size()) << "python3 with hashlib is needed";

  md5 m;
  sha1 s1;
  sha256 s256;
  detail::basic_hash* hashes[] = {&m, &s1, &s256};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (int h = 0; h < 3; ++h) {
      for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{100}}) {
        EXPECT_EQ(hex(run(*hashes[h], inputs[i], piece)), expected[i][h])
            << "hash " << h << " length " << inputs[i].size() << " piece " << piece;
      }
    }
  }
}

// Writes a file on the machine's C: drive through the layer; returns its host path.
std::string make_machine_file(const std::wstring& name, const std::vector<unsigned char>& data) {
  HANDLE file = CreateFileW((L"C:\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  for (std::size_t at = 0; at < data.size();) {
    // Writes go in pieces of at most 4 MiB, so the file of 32 MiB + 1 takes eight full pieces and
    // one of a single byte.
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size() - at, 1 << 22));
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, data.data() + at, piece, &written, nullptr));
    at += written;
  }
  // The file was opened without sharing, so it is closed before anyone else opens it.
  CloseHandle(file);
  // Each wide character is narrowed to one char, which is right only for ASCII names.
  return scratch("drive_c/" + std::string(name.begin(), name.end()));
}

HANDLE open_for_reading(const std::wstring& name, DWORD access = GENERIC_READ) {
  return CreateFileW((L"C:\\" + name).c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

TEST(Digest, FilesThroughMappedViewsEqualHashlib) {
  struct {
    const wchar_t* name;
    std::size_t length;
  } files[] = {{L"empty.bin", 0}, {L"one.bin", 1}, {L"exact.bin", 32u << 20}, {L"over.bin", (32u << 20) + 1}};
  std::vector<std::string> host_paths;
  for (const auto& f : files) host_paths.push_back(make_machine_file(f.name, pattern(f.length, 99)));
  const auto expected = hashlib_digests(host_paths);
  ASSERT_EQ(expected.size(), host_paths.size()) << "python3 with hashlib is needed";

  md5 m;
  sha1 s1;
  sha256 s256;
  detail::basic_hash* hashes[] = {&m, &s1, &s256};
  for (std::size_t i = 0; i < std::size(files); ++i) {
    HANDLE file = open_for_reading(files[i].name);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    for (int h = 0; h < 3; ++h) {
      std::vector<unsigned char> out(hashes[h]->size());
      digest::compute_file(*hashes[h], file, out.data());
      EXPECT_EQ(hex(out), expected[i][h]) << "hash " << h << " file " << host_paths[i];
    }
    // The caller's handle stays open.
    LARGE_INTEGER size{};
    EXPECT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(static_cast<std::size_t>(size.QuadPart), files[i].length);
    CloseHandle(file);
  }
}

TEST(Digest, FileErrorsCarryTheSystemCode) {
  sha256 hash;
  // Sized for SHA-256, the longest of the three digests.
  unsigned char out[32];
  try {
    digest::compute_file(hash, INVALID_HANDLE_VALUE, out);
    FAIL() << "no exception";
  } catch (const exceptions::error& e) {
    EXPECT_STREQ(e.what(), "Unable to get file size!");
    EXPECT_EQ(e.code(), static_cast<int>(ERROR_INVALID_HANDLE));
  }
  make_machine_file(L"noread.bin", pattern(100, 1));
  // Attribute access is enough to ask for the size but not to map the contents, so the failure
  // comes at the second step and carries that step's message.
  HANDLE no_read = open_for_reading(L"noread.bin", FILE_READ_ATTRIBUTES);
  ASSERT_NE(no_read, INVALID_HANDLE_VALUE);
  try {
    digest::compute_file(hash, no_read, out);
    FAIL() << "no exception";
  } catch (const exceptions::error& e) {
    EXPECT_STREQ(e.what(), "Unable to create file mapping!");
    EXPECT_EQ(e.code(), static_cast<int>(ERROR_ACCESS_DENIED));
  }
  CloseHandle(no_read);
}

TEST(Digest, HashNeedsResetBeforeUseAndAfterFinish) {
  md5 m;
  sha1 s1;
  sha256 s256;
  detail::basic_hash* hashes[] = {&m, &s1, &s256};
  for (auto* h : hashes) {
    unsigned char out[32];
    // A newly built hash is not ready: even the first update needs a reset before it.
    EXPECT_THROW(h->update("x", 1), exceptions::error);
    h->reset();
    h->update("x", 1);
    h->finish(out);
    // Finishing ends the state, so neither a second finish nor a further update may go on from it.
    EXPECT_THROW(h->finish(out), exceptions::error);
    EXPECT_THROW(h->update("x", 1), exceptions::error);
  }
}

TEST(Digest, EmptyDigestRefusesItsBytes) {
  digest empty;
  try {
    (void)empty.bytes();
    FAIL() << "no exception";
  } catch (const exceptions::error& e) {
    EXPECT_STREQ(e.what(), "The digest is not initialized!");
  }
  digest filled({1, 2, 3});
  EXPECT_EQ(filled.bytes().size(), 3u);
}

}  // namespace
}  // namespace kvn::root
