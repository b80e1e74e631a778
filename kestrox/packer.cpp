#include "kestrox/packer.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <ostream>

#include "framework/core/exceptions.h"
#include "framework/core/file_functions.h"
#include "framework/core/text_conversion.h"
#include "framework/log/log.h"
#include "framework/net/vw_client.h"
#include "framework/root/generic_file.h"
#include "framework/root/gzip_stream.h"
#include "framework/system/files.h"
#include "kestrox/tar_writer.h"
#include "platform/base/codepages.h"

namespace kvn::kestrox {

namespace {

constexpr auto where(int line) { return kvn::log::make_location("kestrox", "2F7C5E08", line); }

constexpr int gzip_failure = 1631;
constexpr int read_failure = 30;
constexpr int wait_timeout = 258;
constexpr std::size_t source_piece = 256;
constexpr std::int64_t ticks_per_second = 10000000;

// Wide text in the ANSI code page.
std::string to_ansi(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
  if (size > 0)
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring file_name_of(const std::wstring& path) {
  const auto cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

}  // namespace

// threadbuf

threadbuf::threadbuf(std::chrono::milliseconds wait_bound)
    : wait_bound_(wait_bound),
      write_area_(new char[area_size]),
      shared_area_(new char[area_size]),
      read_area_(new char[area_size]) {
  setp(write_area_.get(), write_area_.get() + area_size);
  setg(read_area_.get(), read_area_.get(), read_area_.get());
}

threadbuf::~threadbuf() = default;

bool threadbuf::handover(std::unique_lock<std::mutex>& lock) {
  const auto pending = static_cast<std::size_t>(pptr() - pbase());
  if (pending == 0) return !readerClosed;
  if (!changed_.wait_for(lock, wait_bound_, [this] { return readerClosed || shared_fill_ < area_size; })) {
    // The reader took nothing for the whole bound: the stream can't be finished,
    // and the reader must not take what it got for the whole stream.
    writerBroken_ = true;
    return false;
  }
  if (readerClosed) return false;
  const std::size_t moved = std::min(pending, area_size - shared_fill_);
  std::memcpy(shared_area_.get() + shared_fill_, pbase(), moved);
  shared_fill_ += moved;
  std::memmove(pbase(), pbase() + moved, pending - moved);
  setp(write_area_.get(), write_area_.get() + area_size);
  pbump(static_cast<int>(pending - moved));
  changed_.notify_one();
  return true;
}

threadbuf::int_type threadbuf::overflow(int_type c) {
  std::unique_lock lock(mutex_);
  if (writerClosed || traits_type::eq_int_type(c, traits_type::eof())) return traits_type::eof();
  if (!handover(lock)) return traits_type::eof();
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

int threadbuf::sync() {
  std::unique_lock lock(mutex_);
  return handover(lock) ? 0 : -1;
}

threadbuf::int_type threadbuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  std::unique_lock lock(mutex_);
  if (readerClosed) return traits_type::eof();
  if (!changed_.wait_for(lock, wait_bound_, [this] { return shared_fill_ > 0 || writerClosed; }))
    throw kvn::exceptions::error(wait_timeout, "The tar stream's writer gave nothing within the time allowed");
  if (shared_fill_ == 0) {
    if (writerBroken_) throw kvn::exceptions::error(wait_timeout, "The tar stream's writer gave up");
    return traits_type::eof();
  }
  std::memcpy(read_area_.get(), shared_area_.get(), shared_fill_);
  setg(read_area_.get(), read_area_.get(), read_area_.get() + shared_fill_);
  shared_fill_ = 0;
  changed_.notify_one();
  return traits_type::to_int_type(*gptr());
}

void threadbuf::close_write() {
  std::unique_lock lock(mutex_);
  if (writeCloseDone_) return;
  writeCloseDone_ = true;
  while (pptr() > pbase())
    if (!handover(lock)) break;
  writerClosed = true;
  changed_.notify_all();
}

void threadbuf::close_read() {
  std::unique_lock lock(mutex_);
  if (readerClosed) return;
  readerClosed = true;
  changed_.notify_all();
}

// GZipInStream

Packer::GZipInStream::GZipInStream(std::shared_ptr<ReadStreamAdaptor> source, const std::string& name)
    : source_(std::move(source)), buffer_(std::make_unique<kvn::root::CGenericFile>()) {
  if (buffer_->Init() != 0 || (writer_ = kvn::root::gz_open(buffer_.get(), name.c_str())) == nullptr)
    throw kvn::exceptions::error(gzip_failure, "GZip archive initialization failed.");
  // The header is the first output.
  available_ = buffer_->position;
  buffer_->Seek(0);
}

Packer::GZipInStream::~GZipInStream() {
  if (writer_) kvn::root::gz_close(writer_);
  buffer_->Close();
}

std::int64_t Packer::GZipInStream::Read(void* buffer, std::int64_t length) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::int64_t copied = 0;
  while (copied < length) {
    if (const std::uint64_t waiting = available_ - buffer_->position; waiting != 0) {
      std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(length - copied), waiting);
      if (!buffer_->Read(out + copied, &count)) throw kvn::exceptions::error(read_failure, "Reading chunk data failed");
      copied += static_cast<std::int64_t>(count);
      continue;
    }
    std::istream& source = source_->GetStream();
    // The writer is closed once the source has ended: all output has been handed out.
    if (writer_ == nullptr) break;
    Refill(source);
  }
  return copied;
}

void Packer::GZipInStream::Refill(std::istream& source) {
  buffer_->Seek(0);
  char piece[source_piece];
  for (;;) {
    source.read(piece, source_piece);
    const auto got = static_cast<std::int64_t>(source.gcount());
    if (got > 0 && kvn::root::gz_write(writer_, piece, got) < 1)
      throw kvn::exceptions::error(gzip_failure, "GZip compress operation failed.");
    if (got < static_cast<std::int64_t>(source_piece)) {
      if (source.bad() || !source.eof())
        throw kvn::exceptions::error(read_failure, "Failed to read input stream to completion");
      // The source has ended, also after a last short piece: the rest of the
      // compressed data and the trailer (CRC-32 and length) follow now.
      kvn::root::gz_state* writer = writer_;
      writer_ = nullptr;
      if (kvn::root::gz_finish_close(writer) != 0)
        throw kvn::exceptions::error(gzip_failure, "GZip compress operation failed.");
    }
    available_ = buffer_->position;
    if (available_ != 0 || writer_ == nullptr) {
      buffer_->Seek(0);
      return;
    }
  }
}

// Packer

void Packer::SendFileUsingGZip(kvn::vw::Client& client, const kvn::vw::submit::Response& response,
                               PayloadContent& content) {
  const std::string name = to_ansi(file_name_of(content.GetPath()));
  client.UploadPlainData(response, std::make_shared<GZipInStream>(content.GetReadStream(), name));
}

void Packer::WriteTar(threadbuf& pipe, std::vector<FileInfo>& contents, bool& failed) {
  struct closer {
    threadbuf& pipe;
    ~closer() { pipe.close_write(); }
  } close_at_end{pipe};
  std::ostream out(&pipe);
  kvn::log::WriteFormatted(kvn::log::level::debug, where(__LINE__), "Began async tar compression thread...");
  try {
    Tar tar(&out);
    for (auto& info : contents) {
      try {
        const std::wstring path = info.content->GetPath();
        const std::wstring entry_path = info.folder.empty() ? path : kvn::files::join_path(info.folder, path);
        const auto adaptor = info.content->GetReadStream();
        std::istream& in = adaptor->GetStream();
        kvn::packers::basic_archiver::basic_file_info entry;
        entry.name = MakeEntryName(entry_path);
        entry.size = info.content->GetSize();
        if (entry.size == -1) entry.size = static_cast<std::int64_t>(kvn::files::get_file_size(entry.name));
        entry.mtime = info.content->time / ticks_per_second;
        tar.add_file(in, entry);
        kvn::log::WriteFormatted(kvn::log::level::debug, where(__LINE__), "Added file '{}' to payload", path);
      } catch (const std::exception& e) {
        kvn::log::Write(
            kvn::log::level::warning, where(__LINE__), e,
            kvn::log::FormatMessage("Skipping input file '{}' since it cannot be read", info.content->GetPath()).c_str());
        info.deleteAfterSubmit = false;
        failed = true;
      }
    }
    tar.finish();
  } catch (const std::exception& e) {
    kvn::log::Write(kvn::log::level::error, where(__LINE__), e, "Error in tar packing thread");
  }
  kvn::log::WriteFormatted(kvn::log::level::debug, where(__LINE__), "Ended async tar compression thread.");
}

bool Packer::SendFilesUsingTarGzip(kvn::vw::Client& client, const kvn::vw::submit::Response& response,
                                   const std::wstring& name, std::vector<FileInfo>& contents) {
  threadbuf pipe;
  const std::string gzip_name = kvn::to_narrow(name) + ".tar";
  bool failed = false;
  std::future<void> task = std::async(std::launch::async, [&] { WriteTar(pipe, contents, failed); });
  // Declared after the task: on every way out the reader side closes first, so the
  // tar thread stops waiting for room, and then the task's destruction waits for it.
  struct reader_closer {
    threadbuf& pipe;
    ~reader_closer() { pipe.close_read(); }
  } close_reader{pipe};
  {
    auto adaptor = std::make_shared<ReadStreamAdaptor>(std::make_unique<std::istream>(&pipe));
    client.UploadPlainData(response, std::make_shared<GZipInStream>(adaptor, gzip_name));
  }
  pipe.close_read();
  task.get();
  return !failed;
}

}  // namespace kvn::kestrox
