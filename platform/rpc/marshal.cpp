// The typed argument writer and reader of the stubs (wire form: platform/rpc/rpc.h).
#include <cstring>
#include <limits>

#include "platform/base/utf16.h"
#include "platform/rpc/detail/rpc_internal.h"
#include "platform/system/heap.h"

namespace kvn::platform::rpc {

namespace {

// Converts procedure arguments to and from the packed bytes of a frame. The writer appends to
// bytes_ and the reader moves pos_ through data_ up to size_, so a stub must read arguments in the
// order they were written. Both sides latch the first failure in status_, which makes later calls
// fail without moving data; a stub can therefore issue a run of calls and check once at the end.
// The optional client_ and server_ links supply what plain bytes cannot: associations for context
// handles, storage for converted strings and the call's fault.
void put_uuid_bytes(std::string& out, const UUID& v) {
  char raw[16];
  // Fields are copied in host byte order, so the little-endian wire form relies on a little-endian
  // machine.
  std::memcpy(raw, &v.Data1, 4);
  std::memcpy(raw + 4, &v.Data2, 2);
  std::memcpy(raw + 6, &v.Data3, 2);
  std::memcpy(raw + 8, v.Data4, 8);
  out.append(raw, 16);
}

}  // namespace

// --- writer ------------------------------------------------------------------------

bool arg_writer::room(std::size_t more) {
  if (status_ != RPC_S_OK) return false;
  // The limit is inclusive: a payload of exactly max_frame_payload bytes still passes.
  if (bytes_.size() + more > max_frame_payload) {
    status_ = RPC_X_INVALID_BOUND;
    return false;
  }
  return true;
}

bool arg_writer::put_raw(const void* data, std::size_t size) {
  if (!room(size)) return false;
  bytes_.append(static_cast<const char*>(data), size);
  return true;
}

bool arg_writer::put_uuid(const UUID& v) {
  if (!room(16)) return false;
  put_uuid_bytes(bytes_, v);
  return true;
}

bool arg_writer::put_wstring(const wchar_t* text) {
  if (text == nullptr) {
    set_error(RPC_X_NULL_REF_POINTER);
    return false;
  }
  const std::u16string units = to_utf16(text);
  // The count is taken after conversion, in UTF-16 units plus the terminator: "ab" gives 3 and
  // takes 4 + 6 = 10 bytes. Room for prefix and text is checked together, so a refused string
  // leaves no lone count behind.
  const std::size_t count = units.size() + 1;
  if (!room(4 + count * 2)) return false;
  const auto n = static_cast<std::uint32_t>(count);
  bytes_.append(reinterpret_cast<const char*>(&n), 4);
  bytes_.append(reinterpret_cast<const char*>(units.data()), units.size() * 2);
  bytes_.append(2, '\0');
  return true;
}

bool arg_writer::put_string(const char* text) {
  if (text == nullptr) {
    set_error(RPC_X_NULL_REF_POINTER);
    return false;
  }
  const std::size_t count = std::strlen(text) + 1;
  if (!room(4 + count)) return false;
  const auto n = static_cast<std::uint32_t>(count);
  bytes_.append(reinterpret_cast<const char*>(&n), 4);
  // count includes the terminator, so this copies the source's own zero byte.
  bytes_.append(text, count);
  return true;
}

// A null pointer becomes the single byte 0; otherwise the byte 1 precedes the ordinary string
// form.
bool arg_writer::put_unique_wstring(const wchar_t* text) {
  if (!put_byte(text != nullptr ? 1 : 0)) return false;
  return text == nullptr || put_wstring(text);
}

bool arg_writer::put_unique_string(const char* text) {
  if (!put_byte(text != nullptr ? 1 : 0)) return false;
  return text == nullptr || put_string(text);
}

bool arg_writer::put_bytes(const void* data, ULONG size) {
  if (data == nullptr && size != 0) {
    set_error(RPC_X_NULL_REF_POINTER);
    return false;
  }
  // The 5 covers the presence byte and the 4-byte size. Reserving everything here is why the
  // results of the next two puts can be ignored, and widening size first keeps the sum from
  // wrapping in 32 bits.
  if (!room(5 + std::size_t{size})) return false;
  put_byte(data != nullptr ? 1 : 0);
  // The size is written even for a null array, which get_bytes expects. Null is thus flag 0 and
  // size 0, while an empty non-null array is flag 1 and size 0.
  put_ulong(size);
  if (size != 0) bytes_.append(static_cast<const char*>(data), size);
  return true;
}

bool arg_writer::put_context(void* client_context, bool null_allowed) {
  if (status_ != RPC_S_OK) return false;
  // The token starts as all zeros, which is what goes out for an allowed null handle.
  detail::token value{};
  if (client_context == nullptr) {
    if (!null_allowed) {
      set_error(RPC_X_SS_IN_NULL_CONTEXT);
      return false;
    }
  } else {
    std::shared_ptr<detail::association> assoc;
    UUID object{};
    if (RPC_STATUS s = detail::read_client_context(client_context, &assoc, &value, &object); s != RPC_S_OK) {
      set_error(s);
      return false;
    }
    // A call's context handle must belong to the call's association.
    if (client_ != nullptr && client_->assoc != assoc) {
      set_error(RPC_X_SS_CONTEXT_MISMATCH);
      return false;
    }
  }
  return put_raw(value.data(), value.size());
}

bool arg_writer::put_context(server_context& context, context_rundown rundown) {
  if (status_ != RPC_S_OK) return false;
  if (server_ == nullptr) {
    set_error(RPC_S_NO_CALL_ACTIVE);
    return false;
  }
  return server_->put_context(*this, context, rundown);
}

// --- reader ------------------------------------------------------------------------

void arg_reader::set_error(RPC_STATUS status) {
  // Keeps the earliest error, so finish reports the cause and not a consequence of it.
  if (status_ == RPC_S_OK) status_ = status;
}

bool arg_reader::need(std::size_t size) {
  if (status_ != RPC_S_OK) return false;
  // pos_ never passes size_, so the subtraction cannot wrap, whereas pos_ + size could. With 10
  // bytes and pos_ at 7, a request for 4 fails because only 3 are left.
  if (size > size_ - pos_) {
    status_ = RPC_X_BAD_STUB_DATA;
    return false;
  }
  return true;
}

bool arg_reader::get_raw(void* out, std::size_t size) {
  if (!need(size)) return false;
  std::memcpy(out, data_ + pos_, size);
  pos_ += size;
  return true;
}

bool arg_reader::get_uuid(UUID& v) {
  if (!need(16)) return false;
  UUID u{};
  std::memcpy(&u.Data1, data_ + pos_, 4);
  std::memcpy(&u.Data2, data_ + pos_ + 4, 2);
  std::memcpy(&u.Data3, data_ + pos_ + 6, 2);
  std::memcpy(u.Data4, data_ + pos_ + 8, 8);
  pos_ += 16;
  v = u;
  return true;
}

// A count of `unit`-byte elements that must fit in what is left and be at least 1 (the
// terminator).
bool arg_reader::get_count(std::uint32_t& count, std::size_t unit) {
  std::uint32_t n = 0;
  if (!get_raw(&n, 4)) return false;
  // Dividing the remainder avoids overflow in n * unit: with 7 bytes left and unit 2, at most 3
  // elements pass. Refusing 0 lets the callers compute n - 1 without wrapping.
  if (n == 0 || std::size_t{n} > (size_ - pos_) / unit) {
    status_ = RPC_X_BAD_STUB_DATA;
    return false;
  }
  count = n;
  return true;
}

bool arg_reader::get_string(const char*& text) {
  std::uint32_t n = 0;
  if (!get_count(n, 1)) return false;
  if (data_[pos_ + n - 1] != 0) {
    status_ = RPC_X_BAD_STUB_DATA;
    return false;
  }
  // No copy is made: the text points into the frame and is valid only as long as that buffer.
  text = reinterpret_cast<const char*>(data_ + pos_);
  pos_ += n;
  return true;
}

bool arg_reader::get_wstring(const wchar_t*& text) {
  std::uint32_t n = 0;
  if (!get_count(n, 2)) return false;
  const std::uint8_t* p = data_ + pos_;
  if (p[2 * (n - 1)] != 0 || p[2 * (n - 1) + 1] != 0) {
    status_ = RPC_X_BAD_STUB_DATA;
    return false;
  }
  // Copying into a u16string avoids reading 16-bit units from a possibly unaligned address. A
  // count of 1 gives an empty string.
  std::u16string units(n - 1, u'\0');
  std::memcpy(units.data(), p, 2 * std::size_t{n - 1});
  pos_ += 2 * std::size_t{n};
  if (server_ == nullptr) {  // only a server call keeps converted strings
    status_ = RPC_X_BAD_STUB_DATA;
    return false;
  }
  // Each string has its own heap object, so growth of wide_strings does not move the characters of
  // pointers handed out earlier, even for short strings stored inside the wstring itself.
  server_->wide_strings.push_back(std::make_unique<std::wstring>(from_utf16(units)));
  text = server_->wide_strings.back()->c_str();
  return true;
}

bool arg_reader::get_unique_wstring(const wchar_t*& text) {
  std::uint8_t present = 0;
  if (!get_byte(present)) return false;
  if (present > 1) {
    status_ = RPC_X_BAD_STUB_DATA;
    return false;
  }
  // Cleared before the value is read, so text is null both for an absent string and when
  // get_wstring fails.
  text = nullptr;
  return present == 0 || get_wstring(text);
}

bool arg_reader::get_unique_string(const char*& text) {
  std::uint8_t present = 0;
  if (!get_byte(present)) return false;
  if (present > 1) {
    status_ = RPC_X_BAD_STUB_DATA;
    return false;
  }
  text = nullptr;
  return present == 0 || get_string(text);
}

bool arg_reader::get_bytes(const std::uint8_t*& data, ULONG& size) {
  std::uint8_t present = 0;
  ULONG n = 0;
  if (!get_byte(present) || !get_ulong(n)) return false;
  // An absent array must carry size 0; a size without data is refused as malformed.
  if (present > 1 || (present == 0 && n != 0) || std::size_t{n} > size_ - pos_) {
    status_ = RPC_X_BAD_STUB_DATA;
    return false;
  }
  // A present but empty array gives a non-null pointer with size 0, a difference get_out_bytes
  // passes on to its caller.
  data = present ? data_ + pos_ : nullptr;
  size = n;
  pos_ += n;
  return true;
}

bool arg_reader::get_context(server_context& context) {
  if (status_ != RPC_S_OK) return false;
  if (server_ == nullptr) {
    status_ = RPC_S_NO_CALL_ACTIVE;
    return false;
  }
  return server_->get_context(*this, context, false);
}

// Differs from get_context only in the true passed to the server call.
bool arg_reader::get_context_inout(server_context& context) {
  if (status_ != RPC_S_OK) return false;
  if (server_ == nullptr) {
    status_ = RPC_S_NO_CALL_ACTIVE;
    return false;
  }
  return server_->get_context(*this, context, true);
}

bool arg_reader::get_out_string(char** text) {
  if (text == nullptr) {
    set_error(RPC_X_NULL_REF_POINTER);
    return false;
  }
  *text = nullptr;
  const char* wire = nullptr;
  if (!get_unique_string(wire)) return false;
  if (wire == nullptr) return true;
  const std::size_t n = std::strlen(wire) + 1;
  // The copy outlives the frame and belongs to the caller, who releases it with HeapFree on the
  // process heap.
  auto* copy = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, n));
  if (copy == nullptr) {
    status_ = RPC_S_OUT_OF_MEMORY;
    return false;
  }
  std::memcpy(copy, wire, n);
  *text = copy;
  return true;
}

// Decodes the units itself because get_wstring needs a server call to hold its result, while this
// one hands the caller a process heap block.
bool arg_reader::get_out_wstring(wchar_t** text) {
  if (text == nullptr) {
    set_error(RPC_X_NULL_REF_POINTER);
    return false;
  }
  *text = nullptr;
  std::uint8_t present = 0;
  if (!get_byte(present)) return false;
  if (present > 1) {
    status_ = RPC_X_BAD_STUB_DATA;
    return false;
  }
  if (present == 0) return true;
  std::uint32_t n = 0;
  if (!get_count(n, 2)) return false;
  const std::uint8_t* p = data_ + pos_;
  if (p[2 * (n - 1)] != 0 || p[2 * (n - 1) + 1] != 0) {
    status_ = RPC_X_BAD_STUB_DATA;
    return false;
  }
  std::u16string units(n - 1, u'\0');
  std::memcpy(units.data(), p, 2 * std::size_t{n - 1});
  pos_ += 2 * std::size_t{n};
  const std::wstring wide = from_utf16(units);
  // Sized in wchar_t after conversion, since its width may differ from the wire's: with 4-byte
  // wchar_t, "ab" needs 12 bytes here against 6 on the wire.
  auto* copy =
      static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, (wide.size() + 1) * sizeof(wchar_t)));
  if (copy == nullptr) {
    status_ = RPC_S_OUT_OF_MEMORY;
    return false;
  }
  std::memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  *text = copy;
  return true;
}

bool arg_reader::get_out_bytes(std::uint8_t** data, ULONG* size) {
  if (data == nullptr || size == nullptr) {
    set_error(RPC_X_NULL_REF_POINTER);
    return false;
  }
  *data = nullptr;
  *size = 0;
  const std::uint8_t* wire = nullptr;
  ULONG n = 0;
  if (!get_bytes(wire, n)) return false;
  if (wire == nullptr) return true;
  // An empty array still gets one byte, so the caller receives a non-null pointer and can tell it
  // from a null array.
  auto* copy = static_cast<std::uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, n == 0 ? 1 : n));
  if (copy == nullptr) {
    status_ = RPC_S_OUT_OF_MEMORY;
    return false;
  }
  if (n != 0) std::memcpy(copy, wire, n);
  *data = copy;
  *size = n;
  return true;
}

bool arg_reader::get_context(void** client_context) {
  if (client_context == nullptr) {
    set_error(RPC_X_NULL_REF_POINTER);
    return false;
  }
  detail::token value{};
  if (!get_raw(value.data(), value.size())) return false;
  if (client_ == nullptr) {
    status_ = RPC_S_NO_CALL_ACTIVE;
    return false;
  }
  // The token is stored together with this call's association, which put_context later compares
  // when the handle is passed to another call.
  if (RPC_STATUS s = detail::set_client_context(client_context, client_->assoc, value, client_->object); s != RPC_S_OK) {
    status_ = s;
    return false;
  }
  return true;
}

bool arg_reader::finish() {
  // Call this after the last read: leftover bytes mean the arguments do not match the expected
  // shape. Reading one 4-byte long from a 6-byte payload leaves pos_ at 4 and fails.
  if (status_ == RPC_S_OK && pos_ != size_) status_ = RPC_X_BAD_STUB_DATA;
  // On the server a read failure also becomes the call's fault, unless one is already recorded.
  if (status_ != RPC_S_OK && server_ != nullptr && server_->fault == RPC_S_OK) server_->fault = status_;
  return status_ == RPC_S_OK;
}

}  // namespace kvn::platform::rpc
