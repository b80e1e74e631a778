// The payload model: what one reported thing is, its readiness against the status
// history, the submission of its metadata, the recording of every attempt and the
// deletion of its files once it is finished.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/gpb/gpb.h"
#include "framework/system/directory_listing.h"
#include "kestrox/payload_contents.h"
#include "kestrox/status_file.h"

namespace kvn::vw {
class Client;
namespace submit {
struct Response;
}
}  // namespace kvn::vw

namespace kvn::settings {
class ISettingsModule;
}

namespace kvn::kestrox {

enum SubmitResult : std::int32_t {
  Skipped = 1,
  Submitted = 2,
  TooLargeToRetry = 3,
  TooOld = 4,
  RetryIntervalNotReached = 5,
  DeclinedByServer = 7,
  Failed = 8,
};

enum PayloadReadiness : std::int32_t {
  ReadyToSend = 0,
  AlreadyReported = 1,
  ReadinessRetryIntervalNotReached = 2,
  TooManyFailures = 3,
  ReadinessTooOld = 4,
  ReadinessTooLargeToRetry = 5,
};

enum PayloadSubmitState : std::int32_t {
  Sent = 0,
  Postponed = 1,
  NotWanted = 2,
  Error = 3,
  SubmitFailed = 4,
  UnknownResponse = 5,
  Empty = 6,
};

enum PayloadType : std::int32_t { Dump = 1, Logs = 2, Custody = 3, PerfTrace = 5 };

struct FileInfo {
  std::shared_ptr<PayloadContent> content;
  std::wstring folder;
  bool deleteAfterSubmit = false;
};

// A mask list: masks separated by ';', empty pieces and repeats dropped, in
// first-occurrence order. A mask with two or more '*' throws kvn::exceptions::error
// "Invalid wildcard: <mask>. '*' can be specified only once.".
std::vector<std::wstring> ParseMaskList(const std::wstring& list);
// Whether the name of `path` (after its last '/' or '\\') begins with the mask's part
// before its '*' and ends with the part after it (case-sensitive; the two tests are
// independent, so they may overlap).
bool MatchesMaskList(const std::vector<std::wstring>& masks, const std::wstring& path);

// What FillCommonMetadata fills: the metadata message, and the settings module its
// build-job fields are read from (null when the module is not loaded: the fields
// then stay absent).
struct MetadataBuilder {
  com::korvane::winqual::VwWinQualMetadata metadata;
  kvn::settings::ISettingsModule* settings = nullptr;
};


class Payload {
 public:
  explicit Payload(std::int32_t client_id) : clientId(client_id) {}
  virtual ~Payload() = default;
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;

  virtual std::int32_t GetType() const = 0;
  virtual std::int32_t GetSubType() const = 0;
  virtual std::int64_t GetTimestamp() const = 0;
  virtual std::wstring GetName() const = 0;
  virtual std::int32_t GetMaxFailures() const = 0;
  // Asks the backend with the metadata; when it wants the payload, collects and sends
  // the body. A value (the backend's response data) when the body was sent.
  std::optional<std::vector<std::uint8_t>> SubmitWithMetadata(const std::string& guid,
                                                              const std::vector<std::uint8_t>& metadata);
  virtual bool Submit() = 0;
  virtual std::int32_t GetReadiness(bool force) = 0;
  virtual void AfterSubmit();
  virtual void CollectContents() = 0;
  virtual void DeleteContent(const FileInfo& info);

  void AddFile(std::int32_t kind, const std::wstring& path, bool delete_after_submit, const std::wstring& folder);
  // Appends a file content of kind 2 for each record, in order, without testing that
  // the file still exists.
  void AddFiles(const std::vector<kvn::files::FileEntry>& records, const std::wstring& folder);
  // The metadata fields every kind shares: identity, sizes and names of `contents`,
  // product, build job, versions, sub-type, timestamp (whole seconds), fraction and
  // the force flag.
  void FillCommonMetadata(MetadataBuilder& builder, std::int32_t sub_type, std::int64_t timestamp,
                          std::vector<FileInfo> contents);
  // Logs the filled metadata as the logs and trace payloads announce it ("* Following
  // logs submit metadata will be sent:") and submits it; true when the body was sent.
  bool SubmitLoggedMetadata(const MetadataBuilder& builder);
  std::int32_t CheckReadiness(bool force, const std::vector<SubmitHistoryEntry>& history, std::int32_t retry_minutes);
  // 0 not reported, 1 reported, 2 given up; the stored history when none is given.
  std::int32_t EvaluateHistory(const std::vector<SubmitHistoryEntry>* history = nullptr);
  void RecordSubmitState(std::int32_t state);

  std::vector<FileInfo> contents;
  bool contentsCollected = false;
  std::int32_t clientId;
  std::int32_t lastSubmitState = 0;

 protected:
  // Sends the collected contents through the packer: one content of a payload other
  // than logs as its gzip stream, else all as one tar.gz. True when every content
  // could be read (a tar stream that skipped one gives false).
  virtual bool SendBody(kvn::vw::Client& client, const kvn::vw::submit::Response& response);
  // The setting "rador://config/Kestrox/FilesToDeleteOnSubmit" (masks separated by ';').
  virtual std::wstring GetDeleteMasksSetting();
};

}  // namespace kvn::kestrox
