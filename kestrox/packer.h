// The packer: a payload's contents as one gzip-compressed body, uploaded while it is
// produced (nothing is staged on disk). One content goes as its gzip stream; several
// contents, and every logs payload, go as a gzip-compressed tar stream that a second
// thread writes into a bounded in-memory pipe (`threadbuf`) while the uploading
// thread compresses and sends it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

#include "framework/net/streams.h"
#include "kestrox/payload.h"
#include "kestrox/payload_contents.h"

namespace kvn::root {
class CGenericFile;
struct gz_state;
}  // namespace kvn::root

namespace kvn::kestrox {

// A pipe between a writer thread's output stream and a reader thread's input
// stream over the same buffer: a 64 KiB write area, a 64 KiB shared area (the only
// place bytes pass through) and a 64 KiB read area. The writer waits for room, the
// reader for data; each side closes its own end once.
class threadbuf : public std::streambuf {
 public:
  static constexpr std::size_t area_size = 65536;

  // `wait_bound`: the longest a side waits for the other without any progress;
  // then the writer's stream goes bad and the reader's read fails (badbit), never
  // a silent end.
  explicit threadbuf(std::chrono::milliseconds wait_bound = std::chrono::hours(1));
  ~threadbuf() override;

  // Writer side, when it is done: hands over what is left, then the reader sees
  // the end after the last byte. A reader that has closed ends the hand-over.
  void close_write();
  // Reader side: the writer's waiting and later writes fail from now on.
  void close_read();

 protected:
  int_type overflow(int_type c) override;
  int sync() override;
  int_type underflow() override;

 private:
  // Moves write-area bytes into the shared area, waiting for room; false when the
  // reader has closed or the wait ran out.
  bool handover(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::milliseconds wait_bound_;
  std::unique_ptr<char[]> write_area_;
  std::unique_ptr<char[]> shared_area_;
  std::unique_ptr<char[]> read_area_;
  std::size_t shared_fill_ = 0;
  bool writerClosed = false;
  bool readerClosed = false;
  bool writeCloseDone_ = false;
  // The writer gave up waiting for room: the stream ends in an error, not an end.
  bool writerBroken_ = false;
};

class Packer {
 public:
  // The gzip compression of a source stream, made as it is read: the source is read
  // 256 bytes at a time and only the compressed output of the current refill is
  // kept. Its length is not known in advance (the body goes out chunked).
  class GZipInStream : public kvn::net::IInputStream {
   public:
    // `name` goes into the gzip header. Throws kvn::exceptions::error 1631 "GZip
    // archive initialization failed." when the writer can't be opened.
    GZipInStream(std::shared_ptr<ReadStreamAdaptor> source, const std::string& name);
    ~GZipInStream() override;
    std::int64_t Size() override { return -1; }
    // Throws kvn::exceptions::error 30 "Failed to read input stream to completion"
    // when the source fails, 1631 "GZip compress operation failed." when the
    // compressor does, and kvn::exceptions::fatal 4317 for a source without a stream.
    std::int64_t Read(void* buffer, std::int64_t length) override;

   private:
    void Refill(std::istream& source);
    std::shared_ptr<ReadStreamAdaptor> source_;
    std::unique_ptr<kvn::root::CGenericFile> buffer_;
    kvn::root::gz_state* writer_ = nullptr;
    std::uint64_t available_ = 0;
  };

  // Uploads one content as a gzip stream named after the file name of its path.
  // Failures are exceptions.
  static void SendFileUsingGZip(kvn::vw::Client& client, const kvn::vw::submit::Response& response,
                                PayloadContent& content);
  // Uploads all contents as one gzip-compressed tar stream named "<name>.tar". False
  // when a content could not be read (it is logged, its entry is left out or, when
  // it failed midway, filled with zeros, and its deleteAfterSubmit is cleared).
  // Failures of the upload are exceptions; the tar thread has ended either way.
  static bool SendFilesUsingTarGzip(kvn::vw::Client& client, const kvn::vw::submit::Response& response,
                                    const std::wstring& name, std::vector<FileInfo>& contents);

  // The tar thread's work, writing into `pipe`'s writer side and closing it at the
  // end; sets `failed` when a content could not be read.
  static void WriteTar(threadbuf& pipe, std::vector<FileInfo>& contents, bool& failed);
};

}  // namespace kvn::kestrox
