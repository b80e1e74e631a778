// The packer: the pipe between the tar thread and the uploading thread, the gzip
// stream made while it is read, and whole uploads to the stand-in backend (one
// content as gzip, several as tar.gz with unreadable contents skipped, failing
// uploads that must end the tar thread).
#include "kestrox/packer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/core/text_conversion.h"
#include "framework/log/log.h"
#include "framework/log/tests/sink_capture.h"
#include "framework/net/tests/vw_test_support.h"
#include "framework/net/vw_client.h"
#include "kestrox/tests/archive_reading.h"
#include "testing/submit_backend.h"

namespace kvn::kestrox {
namespace {

using kvn::kestrox::testing::gunzip;
using kvn::kestrox::testing::read_tar;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(generator());
  return out;
}

// Serves `good` bytes of 'x', then fails as a read fails (badbit, not the end).
class failing_buffer : public std::streambuf {
 public:
  explicit failing_buffer(std::size_t good) : left_(good) {}

 protected:
  int_type underflow() override {
    if (left_ == 0) throw std::runtime_error("read failed");
    const std::size_t n = std::min(left_, sizeof piece_);
    std::fill(piece_, piece_ + n, 'x');
    left_ -= n;
    setg(piece_, piece_, piece_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::size_t left_;
  char piece_[512];
};

class failing_stream : public std::istream {
 public:
  explicit failing_stream(std::size_t good) : std::istream(nullptr), buffer_(good) { rdbuf(&buffer_); }

 private:
  failing_buffer buffer_;
};

// A content of a known size whose stream fails after `good` bytes.
class FailingContent : public PayloadContent {
 public:
  FailingContent(std::wstring path, std::int64_t size, std::size_t good) : PayloadContent(2, std::move(path), size, 0) {
    readStream = std::make_shared<ReadStreamAdaptor>(std::make_unique<failing_stream>(good));
  }
};

// What a GZipInStream gives when read in pieces of `piece` bytes.
std::string drain(Packer::GZipInStream& stream, std::int64_t piece) {
  std::string out;
  std::string buffer(static_cast<std::size_t>(piece), '\0');
  for (;;) {
    const std::int64_t n = stream.Read(buffer.data(), piece);
    if (n == 0) return out;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

std::shared_ptr<ReadStreamAdaptor> text_source(const std::string& text) {
  return std::make_shared<ReadStreamAdaptor>(std::make_unique<std::istringstream>(text));
}

TEST(PackerPipe, AStreamOfManyAreasArrivesWholeAndInOrder) {
  const std::string data = random_bytes(1 << 20, 1);
  threadbuf pipe;
  auto writer = std::async(std::launch::async, [&] {
    std::ostream out(&pipe);
    for (std::size_t at = 0; at < data.size();) {
      // Single characters and odd pieces, so that areas fill at every offset.
      const std::size_t n = std::min<std::size_t>(at % 3 == 0 ? 1 : 1000 + at % 4093, data.size() - at);
      out.write(data.data() + at, static_cast<std::streamsize>(n));
      at += n;
    }
    const bool good = out.good();
    pipe.close_write();
    return good;
  });
  std::istream in(&pipe);
  std::string received;
  char piece[777];
  while (in.read(piece, sizeof piece) || in.gcount() > 0) received.append(piece, static_cast<std::size_t>(in.gcount()));
  EXPECT_TRUE(writer.get());
  EXPECT_TRUE(in.eof());
  EXPECT_FALSE(in.bad());
  EXPECT_TRUE(received == data);
}

TEST(PackerPipe, AClosedReaderStopsAWaitingWriter) {
  threadbuf pipe;
  auto writer = std::async(std::launch::async, [&] {
    std::ostream out(&pipe);
    const std::string block(65536, 'w');
    for (int i = 0; i < 64 && out.good(); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    const bool good = out.good();
    pipe.close_write();
    return good;
  });
  std::istream in(&pipe);
  char first = 0;
  ASSERT_TRUE(in.get(first));
  pipe.close_read();
  pipe.close_read();  // a second close does nothing
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(writer.get());
}

TEST(PackerPipe, WaitsForTheOtherSideAreBounded) {
  {
    // A writer that never writes nor closes: the read fails, it does not end.
    threadbuf pipe(std::chrono::milliseconds(200));
    std::istream in(&pipe);
    char c;
    EXPECT_FALSE(in.get(c));
    EXPECT_TRUE(in.bad());
  }
  {
    // A reader that never reads: the writer gives up, and a later reader sees an
    // error after what was handed over, not a clean end.
    threadbuf pipe(std::chrono::milliseconds(200));
    std::ostream out(&pipe);
    const std::string block(65536, 'w');
    for (int i = 0; i < 4 && out.good(); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    EXPECT_TRUE(out.bad());
    pipe.close_write();
    std::istream in(&pipe);
    std::string received(65536, '\0');
    EXPECT_TRUE(in.read(received.data(), static_cast<std::streamsize>(received.size())));
    char c;
    EXPECT_FALSE(in.get(c));
    EXPECT_TRUE(in.bad());
  }
  {
    // A writer that gave up does not wait a second time for room when it closes.
    threadbuf pipe(std::chrono::seconds(2));
    std::ostream out(&pipe);
    const std::string block(65536, 'w');
    for (int i = 0; i < 4 && out.good(); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    ASSERT_TRUE(out.bad());
    const auto start = std::chrono::steady_clock::now();
    pipe.close_write();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
}

TEST(PackerGzip, StreamsDecodeWholeWithTheirNameWhateverTheReadSize) {
  struct Case {
    const char* what;
    std::string data;
  };
  for (const Case& c : {Case{"empty source", ""}, Case{"a short last piece", std::string(1000, 'a')},
                        Case{"incompressible", random_bytes(300000, 2)},
                        Case{"compressible", std::string(2000000, 'z')}}) {
    for (std::int64_t piece : {7, 65536}) {
      Packer::GZipInStream stream(text_source(c.data), "crash.dmp");
      EXPECT_EQ(stream.Size(), -1);
      const std::string gz = drain(stream, piece);
      EXPECT_EQ(stream.Read(nullptr, 0), 0);
      const auto decoded = gunzip(gz);
      EXPECT_TRUE(decoded.complete) << c.what << " " << piece;
      EXPECT_EQ(decoded.name, "crash.dmp") << c.what;
      EXPECT_TRUE(decoded.data == c.data) << c.what << " " << piece;
      // The trailer: CRC-32 and length, both 0 for an empty source.
      if (c.data.empty()) { EXPECT_EQ(gz.substr(gz.size() - 8), std::string(8, '\0')); }
    }
  }
}

TEST(PackerGzip, SourceFailuresAreErrors) {
  Packer::GZipInStream failing(std::make_shared<ReadStreamAdaptor>(std::make_unique<failing_stream>(100000)), "f");
  try {
    drain(failing, 65536);
    FAIL() << "a failing source must not end the stream";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(e.code(), 30);
    EXPECT_STREQ(e.what(), "Failed to read input stream to completion");
  }
  Packer::GZipInStream empty(std::make_shared<ReadStreamAdaptor>(), "e");
  char buffer[64 * 1024];
  // The header is there before the source is asked for.
  EXPECT_THROW(empty.Read(buffer, sizeof buffer), kvn::exceptions::fatal);
}

class PackerUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::string(std::getenv("KVN_MACHINE")) + "/drive_c/ProgramData/pk";
    std::filesystem::create_directories(host_ + "/log");
  }
  std::wstring write(const std::string& name, const std::string& text) {
    std::ofstream(host_ + "/" + name, std::ios::binary) << text;
    std::wstring path = L"C:\\ProgramData\\pk\\" + kvn::to_wide(name);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
  }
  std::unique_ptr<kvn::vw::Client> client_for(const kvn::testing::submit_backend& backend) {
    return std::make_unique<kvn::vw::Client>(1, kvn::net::Url::Parse(kvn::to_wide(backend.base_url())),
                                             kvn::vw::IdentityInfo{});
  }
  // The body of the backend's last upload, gunzipped.
  static kvn::kestrox::testing::gunzipped last_upload(const kvn::testing::submit_backend& backend) {
    const auto records = backend.wait_for_records(2);
    if (records.empty() || records.back().kind != "upload") return {};
    return gunzip(records.back().body);
  }

  vw_tests::empty_hardware_facts facts;
  vw_tests::fake_settings settings;
  std::string host_;
};

TEST_F(PackerUpload, OneContentGoesAsAGzipStreamNamedAfterItsFile) {
  kvn::testing::submit_backend backend;
  const std::string dump = random_bytes(300000, 3) + std::string(300000, 'd');
  PayloadFile content(1, write("crash.dmp", dump));
  auto client = client_for(backend);
  Packer::SendFileUsingGZip(*client, client->Submit(client->BaseUrl(), {1}), content);
  const auto records = backend.wait_for_records(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[1].chunked);
  const auto body = gunzip(records[1].body);
  EXPECT_TRUE(body.complete);
  EXPECT_EQ(body.name, "crash.dmp");
  EXPECT_TRUE(body.data == dump);
}

TEST_F(PackerUpload, TarStreamSkipsWhatCantBeReadAndStaysAligned) {
  kvn::testing::submit_backend backend;
  const std::string a = "first log\r\n";
  const std::string b = random_bytes(70000, 4);
  std::vector<FileInfo> contents;
  contents.push_back({std::make_shared<PayloadFile>(2, write("log/a.log", a)), L"", true});
  contents.push_back({std::make_shared<PayloadString>(4, L"DriverList.txt", std::make_unique<std::istringstream>("drivers")),
                      L"", false});
  contents.push_back({std::make_shared<PayloadString>(2, L"HKLM.reg", std::make_unique<std::istringstream>("[reg]")),
                      L"Registry", false});
  const std::wstring gone = write("gone.log", "soon gone");
  contents.push_back({std::make_shared<PayloadFile>(2, gone), L"", true});
  std::filesystem::remove(host_ + "/gone.log");
  contents.push_back({std::make_shared<FailingContent>(L"C:\\ProgramData\\pk\\broken.log", 10000, 4096), L"", true});
  contents.push_back({std::make_shared<PayloadFile>(2, write("log/b.log", b)), L"", false});

  kvn::log::testing::captured_stream log;
  kvn::log::GetLogger()->SetStreamOutput(log.get(), 0);
  auto client = client_for(backend);
  const bool all_read =
      Packer::SendFilesUsingTarGzip(*client, client->Submit(client->BaseUrl(), {1}), L"LogFiles-5-1.0", contents);
  kvn::log::GetLogger()->SetStreamOutput(nullptr, 0);
  EXPECT_FALSE(all_read);

  const auto body = last_upload(backend);
  ASSERT_TRUE(body.complete);
  EXPECT_EQ(body.name, "LogFiles-5-1.0.tar");
  EXPECT_EQ(body.data.size() % 512, 0u);
  const auto listing = read_tar(body.data);
  ASSERT_EQ(listing.entries.size(), 5u);
  EXPECT_EQ(listing.entries[0].name, "log\\a.log");
  EXPECT_EQ(listing.entries[0].data, a);
  EXPECT_EQ(listing.entries[1].name, "DriverList.txt");
  EXPECT_EQ(listing.entries[1].data, "drivers");
  EXPECT_EQ(listing.entries[2].name, "Registry\\HKLM.reg");
  EXPECT_EQ(listing.entries[2].data, "[reg]");
  // The content that failed midway keeps its announced size, filled with zeros, so
  // the entry after it is read where it is.
  EXPECT_EQ(listing.entries[3].name, "pk\\broken.log");
  EXPECT_TRUE(listing.entries[3].data == std::string(4096, 'x') + std::string(10000 - 4096, '\0'));
  EXPECT_EQ(listing.entries[4].name, "log\\b.log");
  EXPECT_TRUE(listing.entries[4].data == b);
  EXPECT_EQ(listing.entries[4].mtime, static_cast<std::uint64_t>(contents[5].content->time / 10000000));
  EXPECT_EQ(listing.end_blocks, 1u);

  EXPECT_TRUE(contents[0].deleteAfterSubmit);
  EXPECT_FALSE(contents[3].deleteAfterSubmit);  // gone: never deleted after the submission
  EXPECT_FALSE(contents[4].deleteAfterSubmit);  // broken
  const std::string text = log.text();
  EXPECT_NE(text.find("Skipping input file 'C:\\ProgramData\\pk\\gone.log' since it cannot be read"), std::string::npos);
  EXPECT_NE(text.find("Skipping input file 'C:\\ProgramData\\pk\\broken.log' since it cannot be read"),
            std::string::npos);
}

TEST_F(PackerUpload, ALinkThatReplacedACollectedFileIsNotFollowed) {
  // Files collected as plain files, then swapped for links to a file outside the
  // machine before the packer opens them: the packer's open refuses a link.
  const std::string outside = std::string(std::getenv("KVN_MACHINE")) + "/outside-secret.txt";
  std::ofstream(outside, std::ios::binary) << "host secret";
  kvn::testing::submit_backend backend;
  std::vector<FileInfo> contents;
  contents.push_back({std::make_shared<PayloadFile>(2, write("log/a.log", "kept\r\n")), L"", false});
  std::filesystem::remove(host_ + "/log/swapped.log");  // a link left by an earlier run
  contents.push_back({std::make_shared<PayloadFile>(2, write("log/swapped.log", "was plain")), L"", true});
  std::filesystem::remove(host_ + "/log/swapped.log");
  std::filesystem::create_symlink(outside, host_ + "/log/swapped.log");

  kvn::log::testing::captured_stream log;
  kvn::log::GetLogger()->SetStreamOutput(log.get(), 0);
  auto client = client_for(backend);
  const bool all_read =
      Packer::SendFilesUsingTarGzip(*client, client->Submit(client->BaseUrl(), {1}), L"LogFiles-5-1.0", contents);
  kvn::log::GetLogger()->SetStreamOutput(nullptr, 0);
  EXPECT_FALSE(all_read);
  const auto body = last_upload(backend);
  ASSERT_TRUE(body.complete);
  const auto listing = read_tar(body.data);
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].name, "log\\a.log");
  EXPECT_EQ(body.data.find("host secret"), std::string::npos);
  EXPECT_FALSE(contents[1].deleteAfterSubmit);
  EXPECT_NE(log.text().find("Skipping input file 'C:\\ProgramData\\pk\\log\\swapped.log' since it cannot be read"),
            std::string::npos)
      << log.text();

  // One content alone (a plain gzip stream) is refused the same way.
  kvn::testing::submit_backend single;
  PayloadFile dump(1, write("swapped.dmp", "dump bytes"));
  std::filesystem::remove(host_ + "/swapped.dmp");
  std::filesystem::create_symlink(outside, host_ + "/swapped.dmp");
  auto single_client = client_for(single);
  EXPECT_THROW(Packer::SendFileUsingGZip(*single_client, single_client->Submit(single_client->BaseUrl(), {1}), dump),
               std::exception);
  for (const auto& record : single.records())
    if (record.kind == "upload") { EXPECT_EQ(gunzip(record.body).data.find("host secret"), std::string::npos); }
  for (const char* link : {"/log/swapped.log", "/swapped.dmp"}) std::filesystem::remove(host_ + link);
}

TEST_F(PackerUpload, ATarStreamLargerThanThePipeArrivesWholeAndCanBeCountedAndDropped) {
  kvn::testing::submit_backend backend;
  std::vector<std::string> data;
  std::vector<std::wstring> paths;
  for (int i = 0; i < 3; ++i) {
    data.push_back(random_bytes(700000, 10 + i));
    paths.push_back(write("log/big" + std::to_string(i) + ".log", data.back()));
  }
  // Fresh contents for each upload: a content's stream is read once.
  const auto contents_of = [&paths] {
    std::vector<FileInfo> contents;
    for (const auto& path : paths) contents.push_back({std::make_shared<PayloadFile>(2, path), L"", false});
    return contents;
  };
  auto contents = contents_of();
  auto client = client_for(backend);
  ASSERT_TRUE(Packer::SendFilesUsingTarGzip(*client, client->Submit(client->BaseUrl(), {1}), L"Big", contents));
  const auto kept = backend.wait_for_records(2);
  ASSERT_EQ(kept.size(), 2u);
  const auto listing = read_tar(gunzip(kept[1].body).data);
  ASSERT_EQ(listing.entries.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(listing.entries[i].data == data[i]) << i;

  // The same body again to a backend that only counts it.
  ASSERT_TRUE(backend.set("upload-body", "discard"));
  contents = contents_of();
  ASSERT_TRUE(Packer::SendFilesUsingTarGzip(*client, client->Submit(client->BaseUrl(), {1}), L"Big", contents));
  const auto counted = backend.wait_for_records(4);
  ASSERT_EQ(counted.size(), 4u);
  EXPECT_TRUE(counted[3].json["body_discarded"].asBool());
  EXPECT_TRUE(counted[3].body.empty());
  EXPECT_EQ(counted[3].json["body_size"].asUInt64(), kept[1].body.size());
}

TEST_F(PackerUpload, AFailedUploadEndsTheTarThread) {
  std::vector<FileInfo> contents;
  contents.push_back({std::make_shared<PayloadFile>(2, write("log/large.log", random_bytes(8 << 20, 20))), L"", false});
  contents.push_back({std::make_shared<PayloadFile>(2, write("log/small.log", "small")), L"", false});
  struct Case {
    const char* mode;
    int code;  // 0: any transport error
  };
  // 500 after the whole body, and 500 before any of it with the connection closed
  // while the tar thread still has most of the archive to write.
  for (const Case& c : {Case{"status:500", 500}, Case{"early:500", 0}}) {
    kvn::testing::submit_backend backend({"--upload", c.mode});
    auto client = client_for(backend);
    const auto response = client->Submit(client->BaseUrl(), {1});
    auto call = std::async(std::launch::async, [&] {
      try {
        Packer::SendFilesUsingTarGzip(*client, response, L"Failing", contents);
      } catch (const kvn::exceptions::error& e) {
        return e.code();
      }
      return -2;
    });
    ASSERT_EQ(call.wait_for(std::chrono::seconds(120)), std::future_status::ready) << c.mode;
    const int code = call.get();
    EXPECT_NE(code, -2) << c.mode;
    if (c.code != 0) { EXPECT_EQ(code, c.code) << c.mode; }
  }
}

}  // namespace
}  // namespace kvn::kestrox
