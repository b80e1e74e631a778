#include "diagnostics/curl_wrapper.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/log/log.h"
#include "framework/root/sha1.h"
#include "platform/http/trust_store.h"

namespace kvn::net_diag {
namespace {

constexpr char source_id[] = "9A1D27F3";

struct body_reader {
  std::string data;
  std::size_t position = 0;
};

size_t write_to_digest(char* data, size_t size, size_t count, void* user) {
  const size_t bytes = size * count;
  kvn::root::sha1_update(static_cast<kvn::root::sha1_context*>(user), data, bytes);
  return bytes;
}

size_t read_body(char* buffer, size_t size, size_t count, void* user) {
  auto* reader = static_cast<body_reader*>(user);
  const size_t bytes = std::min(size * count, reader->data.size() - reader->position);
  std::memcpy(buffer, reader->data.data() + reader->position, bytes);
  reader->position += bytes;
  return bytes;
}

// The machine's own CAs beside the system bundle, as every HTTPS connection of the
// machine trusts them.
CURLcode add_machine_trust(CURL*, void* ssl_ctx, void*) {
  return kvn::platform::add_machine_trust(ssl_ctx) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

void ensure_curl_started() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equal_nocase(const std::wstring& text, std::wstring_view expected) {
  return text.size() == expected.size() &&
         std::equal(text.begin(), text.end(), expected.begin(), [](wchar_t a, wchar_t b) {
           auto upper = [](wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; };
           return upper(a) == upper(b);
         });
}

std::wstring hex_digest(const unsigned char (&digest)[20]) {
  static constexpr wchar_t digits[] = L"0123456789abcdef";
  std::wstring text;
  for (unsigned char byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
  return text;
}

// Every handle of one request, released in the Part's order whatever way the
// request ends.
struct request_handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::mutex multi_mutex;
  bool added = false;
  std::shared_ptr<kvn::types::registrator_intf> registration;

  request_handles() = default;
  request_handles(const request_handles&) = delete;
  request_handles& operator=(const request_handles&) = delete;
  ~request_handles() {
    if (added) {
      std::lock_guard lock(multi_mutex);
      curl_multi_remove_handle(multi, easy);
    }
    registration.reset();
    if (headers) curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

}  // namespace

curl_wrapper::curl_wrapper(std::shared_ptr<kvn::log::ILogger> logger) : logging_base("net_diag", std::move(logger)) {}

http_test_result curl_wrapper::send_request(const std::wstring& url, std::wstring method,
                                            const http_header_list& headers, const std::wstring& body,
                                            const test_stopper& stopper) const {
  namespace level = kvn::log::level;
  using kvn::log::WriteFormatted;
  ensure_curl_started();
  http_test_result result;
  request_handles handles;
  handles.multi = curl_multi_init();
  kvn::root::sha1_context digest;
  kvn::root::sha1_init(&digest);
  body_reader reader{kvn::to_narrow(body), 0};

  handles.easy = curl_easy_init();
  if (handles.easy == nullptr || handles.multi == nullptr) {
    WriteFormatted(logger(), level::error, location(source_id, __LINE__), "Failed to initialize curl");
    throw kvn::exceptions::error(59, "Failed to initialize curl!");
  }
  CURL* easy = handles.easy;
  const std::string narrow_url = kvn::to_narrow(url);
  const std::string narrow_method = kvn::to_narrow(method);
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_URL, narrow_url.c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_to_digest);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_READFUNCTION, &read_body);
  if (rc == CURLE_OK) {
    if (equal_nocase(method, L"GET")) {
      rc = curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (equal_nocase(method, L"POST")) {
      rc = curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else {
      rc = curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, narrow_method.c_str());
    }
  }
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 15L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 10L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_WRITEDATA, &digest);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_READDATA, &reader);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CERTINFO, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_machine_trust);
  if (rc != CURLE_OK) {
    WriteFormatted(logger(), level::error, location(source_id, __LINE__), "Failed to set curl's options (0x{:08X})",
                   static_cast<std::uint32_t>(rc));
    throw kvn::exceptions::error(static_cast<int>(rc), "Failed to initialize curl!");
  }

  for (const auto& [name, value] : headers) {
    const std::string line = kvn::to_narrow(name) + ":" + kvn::to_narrow(value);
    curl_slist* appended = curl_slist_append(handles.headers, line.c_str());
    if (appended == nullptr) {
      // All or nothing: a partial header list is not sent.
      curl_slist_free_all(handles.headers);
      handles.headers = nullptr;
      break;
    }
    handles.headers = appended;
  }
  rc = curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handles.headers);
  if (rc != CURLE_OK) {
    WriteFormatted(logger(), level::error, location(source_id, __LINE__), "Failed to set curl's options (0x{:08X})",
                   static_cast<std::uint32_t>(rc));
    throw kvn::exceptions::error(static_cast<int>(rc), "Failed to initialize curl!");
  }

  const CURLMcode added = curl_multi_add_handle(handles.multi, easy);
  if (added != CURLM_OK) {
    WriteFormatted(logger(), level::error, location(source_id, __LINE__),
                   "Failed to add handle to curl's multihandle ({})", static_cast<int>(added));
    throw kvn::exceptions::error(static_cast<int>(added), "Failed to add handle to curl's multihandle!");
  }
  handles.added = true;

  request_handles* owner = &handles;
  handles.registration = stopper.register_callback([owner] {
    // Waits for a perform or wait in progress (a wait lasts at most 1000 ms).
    std::lock_guard lock(owner->multi_mutex);
    curl_multi_remove_handle(owner->multi, owner->easy);
  });

  int idle_waits = 0;
  while (true) {
    int running = 0;
    CURLMcode step;
    {
      std::lock_guard lock(handles.multi_mutex);
      step = curl_multi_perform(handles.multi, &running);
    }
    if (step != CURLM_OK) {
      result.code = static_cast<std::int32_t>(step);
      break;
    }
    {
      // The stopper's removal of the easy handle changes the message queue too.
      std::lock_guard lock(handles.multi_mutex);
      int pending = 0;
      while (CURLMsg* message = curl_multi_info_read(handles.multi, &pending)) {
        if (message->msg == CURLMSG_DONE) result.code = static_cast<std::int32_t>(message->data.result);
      }
    }
    if (running == 0) break;
    int activity = 0;
    CURLMcode waited;
    {
      std::lock_guard lock(handles.multi_mutex);
      waited = curl_multi_wait(handles.multi, nullptr, 0, 1000, &activity);
    }
    if (waited > CURLM_OK) throw kvn::exceptions::error(static_cast<int>(waited), "curl_multi_wait failed.");
    if (activity == 0) {
      if (++idle_waits > 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
      idle_waits = 0;
    }
  }

  if (stopper.stopped()) {
    result.code = http_test_stopped;
  } else if (result.code == 0) {
    long status = 0;
    rc = curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
      WriteFormatted(logger(), level::error, location(source_id, __LINE__),
                     "Unexpected error code while getting info from easy handle (0x{:08X})",
                     static_cast<std::uint32_t>(rc));
      result.code = static_cast<std::int32_t>(rc);
    } else {
      result.http_status = static_cast<std::int32_t>(status);
      unsigned char sha1[20];
      kvn::root::sha1_final(sha1, &digest);
      result.content_sha1 = hex_digest(sha1);
      curl_certinfo* certificates = nullptr;
      rc = curl_easy_getinfo(easy, CURLINFO_CERTINFO, &certificates);
      if (rc != CURLE_OK) {
        WriteFormatted(logger(), level::error, location(source_id, __LINE__),
                       "Unexpected error code while getting certificate info from easy handle (0x{:08X})",
                       static_cast<std::uint32_t>(rc));
        result.code = static_cast<std::int32_t>(rc);
      } else if (certificates) {
        constexpr std::string_view prefix = "Issuer:";
        for (int i = 0; i < certificates->num_of_certs; ++i) {
          for (const curl_slist* entry = certificates->certinfo[i]; entry; entry = entry->next) {
            const std::string_view text(entry->data);
            if (text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix) {
              result.issuers.push_back(kvn::to_wide(text.substr(prefix.size())));
            }
          }
        }
      }
    }
  }
  return result;
}

}  // namespace kvn::net_diag
