// The contents of a payload: files of the machine and texts generated for a package.
// A content knows its path or name, its size and its time, and hands out its bytes
// as a narrow input stream (`ReadStreamAdaptor`), which the packer compresses and
// archives. `MakeEntryName` turns a content's path into its name in the uploaded
// archive and in the metadata.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "framework/system/directory_listing.h"
#include "platform/base/win_types.h"

namespace kvn::files {
class file_mapping;
}

namespace kvn::kestrox {

namespace detail {
class handle_file_stream;
}

// The stream of a content: a stream handed over by a creator (a generated text), or
// a binary stream over an open file. The first present one is the adaptor's stream.
class ReadStreamAdaptor {
 public:
  // No stream: every use of the stream fails.
  ReadStreamAdaptor();
  // Takes over a generic stream (null: none).
  explicit ReadStreamAdaptor(std::unique_ptr<std::istream> stream);
  // Takes over a file handle opened for reading and reads it from its file pointer.
  static std::shared_ptr<ReadStreamAdaptor> OverFile(HANDLE file);
  // Closes the file (a failure is logged as "Failed to close file.").
  ~ReadStreamAdaptor();
  ReadStreamAdaptor(const ReadStreamAdaptor&) = delete;
  ReadStreamAdaptor& operator=(const ReadStreamAdaptor&) = delete;

  // The stream; kvn::exceptions::fatal 4317 "All streams are empty" when there is none.
  // A read failure of a file stream (not its end) sets badbit and leaves the system
  // error code as the thread's last error.
  std::istream& GetStream();

 private:
  std::unique_ptr<std::istream> generic_;
  std::unique_ptr<detail::handle_file_stream> file_;
};

// All the bytes of a content as one read-only block: an owned vector or a read-only
// view of a whole file.
class RawDataAdaptor {
 public:
  explicit RawDataAdaptor(std::vector<std::uint8_t> bytes);
  // Takes over the open file handle and maps all of it. Throws kvn::exceptions::error
  // (an empty file: "Unable to retrieve size of unmapped view!").
  explicit RawDataAdaptor(HANDLE file);
  ~RawDataAdaptor();
  RawDataAdaptor(const RawDataAdaptor&) = delete;
  RawDataAdaptor& operator=(const RawDataAdaptor&) = delete;

  const std::uint8_t* Data() const { return start_; }
  std::int64_t Size() const { return size_; }

 private:
  std::vector<std::uint8_t> bytes_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  std::unique_ptr<kvn::files::file_mapping> mapping_;
  const std::uint8_t* start_ = nullptr;
  std::int64_t size_ = 0;
};

// One content of a payload. Always held by shared pointers.
class PayloadContent {
 public:
  PayloadContent() = default;
  PayloadContent(std::int32_t kind, std::wstring path, std::int64_t size, std::int64_t time);
  virtual ~PayloadContent() = default;
  PayloadContent(const PayloadContent&) = delete;
  PayloadContent& operator=(const PayloadContent&) = delete;

  // The content's stream, the same adaptor on every call (bytes a reader took are
  // not seen again). Here: an adaptor without a stream.
  virtual std::shared_ptr<ReadStreamAdaptor> GetReadStream();
  // All the bytes as one block, the same one on every call. Here: an empty block.
  virtual std::shared_ptr<RawDataAdaptor> GetRawData();

  // The path (a file) or name (a generated text), and the size (-1: unknown).
  virtual std::wstring GetPath() const { return path; }
  virtual std::int64_t GetSize() const { return size; }
  // Whether the content is a file of the machine (only files are ever deleted).
  virtual bool IsFile() const { return false; }

  // 1 dump, 2 log-group file or settings export, 3 custody target, 4 generated
  // report, 5 performance trace, 6 a trace's companion file.
  std::int32_t kind = 0;
  std::wstring path;
  std::int64_t size = -1;
  // 100-ns ticks since 1970-01-01 UTC.
  std::int64_t time = 0;
  std::shared_ptr<RawDataAdaptor> rawData;

 protected:
  std::shared_ptr<ReadStreamAdaptor> readStream;
};

// A file of the machine. Its size and write time (to the whole second) are read at
// construction; the file is opened on the first GetReadStream.
class PayloadFile : public PayloadContent {
 public:
  // Throws kvn::exceptions::error "Unable to get size of file '<path>'!" when the size
  // can't be read; a write time that can't be read is logged and left 0.
  PayloadFile(std::int32_t kind, std::wstring path);
  // Opens the file for reading, shared for read, write and delete. Throws
  // kvn::exceptions::error 2 "Failed to open input file '<path>'" with the cause
  // (e.g. "CreateFile failed" with the system code) as its nested exception.
  std::shared_ptr<ReadStreamAdaptor> GetReadStream() override;
  // Maps the whole file read-only. Throws kvn::exceptions::error "Unable to open
  // file '<path>'!" with the system code.
  std::shared_ptr<RawDataAdaptor> GetRawData() override;
  bool IsFile() const override { return true; }
};

// A text generated in memory, e.g. a system report, under a bare name.
class PayloadString : public PayloadContent {
 public:
  // Takes over the stream; its size is the offset of its end wherever it stands.
  // A null stream is kvn::exceptions::fatal 160 "No contents provided".
  PayloadString(std::int32_t kind, std::wstring name, std::unique_ptr<std::istream> stream);
};

// The name of a content in the archive and in the metadata: the containing folder's
// name, '\' and the file name when the path has a folder part and a backslash,
// else the part after the last '\' or '/'. C:\a\b\log.txt gives b\log.txt.
std::wstring MakeEntryName(const std::wstring& path);

// The files of `folder` matching `mask` (its whole tree with `recursive`) for a
// package: a file or folder link found inside the folder is not followed but left
// out, with one warning line each; `folder` itself may be a link. Records carry
// the path, size and attributes. Throws kvn::exceptions::error "Unable to enumerate
// directory '<pattern>'!" when a search fails (a missing folder included).
std::vector<kvn::files::FileEntry> list_files_without_links(std::wstring folder, const std::wstring& mask,
                                                            bool recursive);

// list_files_without_links of each of `paths`, with WOW64 file-system redirection
// off during the walk. Any listing error gives an empty list, without a log line.
std::vector<kvn::files::FileEntry> collect_files_info_without_redirection(const std::vector<std::wstring>& paths,
                                                                          const std::wstring& mask, bool recursive);

}  // namespace kvn::kestrox
