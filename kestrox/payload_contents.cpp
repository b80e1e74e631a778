#include "kestrox/payload_contents.h"

#include <exception>
#include <streambuf>

#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/core/file_functions.h"
#include "framework/log/log.h"
#include "framework/system/file_mapping.h"
#include "framework/system/files.h"
#include "kestrox/status_file.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "framework/core/handle_wrappers.h"
#include "platform/files/files.h"
#include "platform/files/find.h"
#include "platform/files/io_object.h"
#include "platform/files/path_match_spec.h"

namespace kvn::kestrox {

namespace {

constexpr auto where(int line) { return kvn::log::make_location("kestrox", "6B1D93A4", line); }

// FILETIME of 1970-01-01 and 100-ns ticks of a second.
constexpr std::uint64_t unix_epoch_filetime = 116444736000000000ull;
constexpr std::int64_t ticks_per_second = 10000000;

std::size_t last_separator(const std::wstring& text) { return text.find_last_of(L"\\/"); }

// Opens a content's file for reading without following a link: a link put in its
// place after the contents were collected is refused (ERROR_CANT_ACCESS_FILE), so
// that nothing from outside a collected folder is read into a package.
HANDLE open_without_following(const std::wstring& path, DWORD access, DWORD share) {
  const HANDLE file = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file, &information) ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(file);
    SetLastError(ERROR_CANT_ACCESS_FILE);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

// Whether the entry at `path` is a link (a symbolic link or junction), told from the
// entry itself opened without following it; a name the listing already showed as a
// reparse point is one too.
bool is_link(const std::wstring& path, DWORD listed_attributes) {
  if ((listed_attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return true;
  const HANDLE entry =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (entry == INVALID_HANDLE_VALUE) return false;  // gone meanwhile: the packer's open decides
  BY_HANDLE_FILE_INFORMATION information{};
  const bool link = GetFileInformationByHandle(entry, &information) &&
                    (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  CloseHandle(entry);
  return link;
}

// Walks `folder` for list_files_without_links.
void walk_without_links(const std::wstring& folder, const std::wstring& mask, bool recursive,
                        std::vector<kvn::files::FileEntry>& found) {
  const std::wstring pattern = folder + L"\\*";
  WIN32_FIND_DATAW entry{};
  const kvn::find_handle_holder search(
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0));
  if (!search.valid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return;
    throw kvn::exceptions::error(static_cast<int>(error), L"Unable to enumerate directory '{}'!", pattern);
  }
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = kvn::files::join_path(folder, name);
    if (is_link(path, entry.dwFileAttributes)) {
      kvn::log::WriteFormatted(kvn::log::level::warning, where(__LINE__),
                               "Skipping link '{}' found in a collected folder", path);
      continue;
    }
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if (recursive) walk_without_links(path, mask, recursive, found);
      continue;
    }
    if (!PathMatchSpecW(name.c_str(), mask.c_str())) continue;
    kvn::files::FileEntry file;
    file.path = path;
    file.size = (static_cast<std::uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
    file.attributes = entry.dwFileAttributes;
    found.push_back(std::move(file));
  } while (FindNextFileW(search.get(), &entry));
  const DWORD error = GetLastError();
  if (error != ERROR_NO_MORE_FILES)
    throw kvn::exceptions::error(static_cast<int>(error), L"Unable to enumerate directory '{}'!", pattern);
}

}  // namespace

namespace detail {

// A binary input stream over an open file handle, read through ReadFile in 64 KiB
// pieces. A failing ReadFile ends the stream with badbit (the istream catches the
// exception of underflow), its code left as the thread's last error. The piece is
// allocated on the first read, and once the file's end is reached the piece is freed
// and the handle closed: a payload keeps its contents, and with them their streams,
// until it is finished, so a large tree of files would otherwise hold a piece and a
// handle for every file it ever read.
class handle_file_stream : public std::istream {
 public:
  explicit handle_file_stream(HANDLE file) : std::istream(nullptr), buffer_(file) { rdbuf(&buffer_); }
  // False when the handle was still open and could not be closed.
  bool close() { return buffer_.close(); }

 private:
  class handle_buffer : public std::streambuf {
   public:
    explicit handle_buffer(HANDLE file) : file_(file) {}
    ~handle_buffer() override { close(); }
    // False when the handle was open and could not be closed.
    bool close() {
      if (file_ == INVALID_HANDLE_VALUE) return true;
      const HANDLE file = file_;
      file_ = INVALID_HANDLE_VALUE;
      return CloseHandle(file) != FALSE;
    }

   protected:
    int_type underflow() override {
      if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
      if (file_ == INVALID_HANDLE_VALUE) return traits_type::eof();
      if (!area_) area_ = std::make_unique<char[]>(area_size);
      DWORD got = 0;
      if (!ReadFile(file_, area_.get(), static_cast<DWORD>(area_size), &got, nullptr)) {
        const DWORD code = GetLastError();
        kvn::exceptions::error failure(static_cast<int>(code), "ReadFile failed");
        SetLastError(code);
        throw failure;
      }
      if (got == 0) {
        setg(nullptr, nullptr, nullptr);
        area_.reset();
        if (!close()) kvn::log::WriteFormatted(kvn::log::level::error, where(__LINE__), "Failed to close file.");
        return traits_type::eof();
      }
      setg(area_.get(), area_.get(), area_.get() + got);
      return traits_type::to_int_type(*gptr());
    }

   private:
    static constexpr std::size_t area_size = 65536;
    HANDLE file_;
    std::unique_ptr<char[]> area_;
  };

  handle_buffer buffer_;
};

}  // namespace detail

ReadStreamAdaptor::ReadStreamAdaptor() = default;

ReadStreamAdaptor::ReadStreamAdaptor(std::unique_ptr<std::istream> stream) : generic_(std::move(stream)) {}

std::shared_ptr<ReadStreamAdaptor> ReadStreamAdaptor::OverFile(HANDLE file) {
  auto adaptor = std::make_shared<ReadStreamAdaptor>();
  adaptor->file_ = std::make_unique<detail::handle_file_stream>(file);
  return adaptor;
}

ReadStreamAdaptor::~ReadStreamAdaptor() {
  if (file_ && !file_->close()) kvn::log::WriteFormatted(kvn::log::level::error, where(__LINE__), "Failed to close file.");
}

std::istream& ReadStreamAdaptor::GetStream() {
  if (generic_) return *generic_;
  if (file_) return *file_;
  throw kvn::exceptions::fatal(4317, "All streams are empty");
}

RawDataAdaptor::RawDataAdaptor(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
  start_ = bytes_.data();
  size_ = static_cast<std::int64_t>(bytes_.size());
}

RawDataAdaptor::RawDataAdaptor(HANDLE file) : file_(file), mapping_(std::make_unique<kvn::files::file_mapping>()) {
  try {
    mapping_->create(file_);
    if (mapping_->file_size() == 0) throw kvn::exceptions::error("Unable to retrieve size of unmapped view!");
    size_ = mapping_->map_view(0, 0);
    start_ = mapping_->pointer_at(0, size_);
    if (start_ == nullptr) throw kvn::exceptions::error("Unable to retrieve size of unmapped view!");
  } catch (...) {
    mapping_.reset();
    CloseHandle(file_);
    throw;
  }
}

RawDataAdaptor::~RawDataAdaptor() {
  mapping_.reset();
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

PayloadContent::PayloadContent(std::int32_t kind_, std::wstring path_, std::int64_t size_, std::int64_t time_)
    : kind(kind_), path(std::move(path_)), size(size_), time(time_) {}

std::shared_ptr<ReadStreamAdaptor> PayloadContent::GetReadStream() {
  if (!readStream) readStream = std::make_shared<ReadStreamAdaptor>();
  return readStream;
}

std::shared_ptr<RawDataAdaptor> PayloadContent::GetRawData() {
  if (!rawData) rawData = std::make_shared<RawDataAdaptor>(std::vector<std::uint8_t>());
  return rawData;
}

PayloadFile::PayloadFile(std::int32_t kind_, std::wstring path_) : PayloadContent(kind_, std::move(path_), -1, 0) {
  size = static_cast<std::int64_t>(kvn::files::get_file_size(path));
  try {
    const auto ticks = static_cast<std::int64_t>(kvn::files::get_file_write_time(path) - unix_epoch_filetime);
    time = ticks / ticks_per_second * ticks_per_second;
  } catch (const std::exception& e) {
    kvn::log::Write(kvn::log::level::warning, where(__LINE__), e,
                    kvn::log::FormatMessage("Failed to get last write time of file '{}'", path).c_str());
  }
}

std::shared_ptr<ReadStreamAdaptor> PayloadFile::GetReadStream() {
  if (readStream) return readStream;
  try {
    const HANDLE file =
        open_without_following(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (file == INVALID_HANDLE_VALUE)
      throw kvn::exceptions::error(static_cast<int>(GetLastError()), "CreateFile failed");
    readStream = ReadStreamAdaptor::OverFile(file);
  } catch (const std::exception&) {
    std::throw_with_nested(kvn::exceptions::error(2, "Failed to open input file '{}'", path));
  }
  return readStream;
}

std::shared_ptr<RawDataAdaptor> PayloadFile::GetRawData() {
  if (rawData) return rawData;
  const HANDLE file = open_without_following(path, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE);
  if (file == INVALID_HANDLE_VALUE)
    throw kvn::exceptions::error(static_cast<int>(GetLastError()), "Unable to open file '{}'!", path);
  rawData = std::make_shared<RawDataAdaptor>(file);
  return rawData;
}

PayloadString::PayloadString(std::int32_t kind_, std::wstring name, std::unique_ptr<std::istream> stream)
    : PayloadContent(kind_, std::move(name), -1, 0) {
  if (!stream) throw kvn::exceptions::fatal(160, "No contents provided");
  const auto at = stream->tellg();
  stream->seekg(0, std::ios::end);
  size = static_cast<std::int64_t>(stream->tellg());
  stream->seekg(at);
  time = NowTicks();
  readStream = std::make_shared<ReadStreamAdaptor>(std::move(stream));
}

std::wstring MakeEntryName(const std::wstring& path) {
  const std::wstring folder = kvn::files::get_directory(path);
  const auto folder_cut = last_separator(folder);
  const std::wstring folder_name = folder_cut == std::wstring::npos ? folder : folder.substr(folder_cut + 1);
  const auto cut = last_separator(path);
  const std::wstring file_name = cut == std::wstring::npos ? path : path.substr(cut + 1);
  if (!folder_name.empty() && path.find(L'\\') != std::wstring::npos)
    return kvn::files::join_path(folder_name, file_name);
  return file_name;
}

std::vector<kvn::files::FileEntry> list_files_without_links(std::wstring folder, const std::wstring& mask,
                                                            bool recursive) {
  if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  std::vector<kvn::files::FileEntry> found;
  if (!folder.empty()) walk_without_links(folder, mask, recursive, found);
  return found;
}

std::vector<kvn::files::FileEntry> collect_files_info_without_redirection(const std::vector<std::wstring>& paths,
                                                                          const std::wstring& mask, bool recursive) {
  kvn::files::fs_redirection_auto redirection;
  std::vector<kvn::files::FileEntry> records;
  try {
    for (const auto& folder : paths) {
      auto found = list_files_without_links(folder, mask, recursive);
      records.insert(records.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
  } catch (const kvn::exceptions::error&) {
    return {};
  }
  return records;
}

}  // namespace kvn::kestrox
