/*
 * Turns caught exceptions into records that can cross a process boundary and back into exceptions,
 * and supplies the error helpers of the RPC layer. On the failing side FromException fills a
 * record, the binary form traits write it out and ToRpcOutBuffers copies a holder's bytes into
 * heap blocks for the call. On the other side RemoteExceptionDataPtr finds the record in a holder,
 * and remote_exception carries it onward with its own copy. Chains are handled with loops
 * throughout, and the level limit is applied both where a chain is built from an exception and
 * where one is read.
 */
#include "framework/event_routing/rpc/remote_exception.h"

#include <boost/core/demangle.hpp>

#include <atomic>
#include <cstring>
#include <limits>
#include <typeinfo>

#include "framework/core/fatal.h"
#include "framework/core/text_conversion.h"
#include "framework/log/log.h"
#include "framework/serialization/bin_serialization_module.h"
#include "platform/base/errors.h"
#include "platform/exceptions/exception.h"
#include "platform/system/heap.h"

namespace kvn::event_routing {

namespace {

constexpr const char* source_id = "6D2E4A91";

// The fields of one level, without its chain.
void CopyLevel(remote_exception_data& target, const remote_exception_data& source) {
  target.exceptionType = source.exceptionType;
  target.message = source.message;
  target.code = source.code;
}

// What one level of a chain of caught exceptions records, and the exception it nests.
struct caught_level {
  std::string exceptionType;
  std::string message;
  std::int32_t code = 0;
  // Keeps the nested exception alive after the catch block that described its parent has ended.
  std::exception_ptr nested;
};

void Describe(const std::exception& exception, caught_level& level) {
  // typeid on a reference to a polymorphic class gives the dynamic type, so a derived exception
  // caught as std::exception is recorded under its own name.
  level.exceptionType = "class " + boost::core::demangle(typeid(exception).name());
  level.message = exception.what();
  const auto* framework = dynamic_cast<const kvn::exceptions::detail::base*>(&exception);
  level.code = framework != nullptr ? framework->code() : 0;
  // std::nested_exception is not related to std::exception, so only a dynamic cast can find it in
  // the full object. Its pointer may be null, when nothing was being handled at the throw; the
  // chain ends there too.
  const auto* nesting = dynamic_cast<const std::nested_exception*>(&exception);
  level.nested = nesting != nullptr ? nesting->nested_ptr() : nullptr;
}

// The level a nested exception gives; false when it is not a std::exception.
bool DescribeNested(const std::exception_ptr& nested, caught_level& level) {
  // Rethrowing is the only standard way to look inside an exception_ptr. The pointer must not be
  // null; the callers test it first.
  try {
    std::rethrow_exception(nested);
  } catch (const std::exception& inner) {
    Describe(inner, level);
    return true;
  } catch (...) {
    return false;
  }
}

// Leaves `record.nested` alone; FromException relies on this to keep an earlier next level when
// nothing nested is recorded.
void Fill(remote_exception_data& record, caught_level&& level) {
  record.exceptionType = std::move(level.exceptionType);
  record.message = std::move(level.message);
  record.code = level.code;
}

}  // namespace

// The members start with their defaults, so the assignment finds an empty chain to replace.
remote_exception_data::remote_exception_data(const remote_exception_data& other) { *this = other; }

remote_exception_data& remote_exception_data::operator=(const remote_exception_data& other) {
  if (this == &other) return *this;
  // Build the copy aside first, so that copying a chain into one of its own
  // levels reads the source before anything of it is replaced.
  remote_exception_data copy_head;
  // All allocation happens on this local copy: if one throws, the partial copy is destroyed and
  // the target keeps its old value.
  CopyLevel(copy_head, other);
  remote_exception_data* target = &copy_head;
  for (const remote_exception_data* source = other.nested.get(); source != nullptr; source = source->nested.get()) {
    target->nested = std::make_unique<remote_exception_data>();
    target = target->nested.get();
    CopyLevel(*target, *source);
  }
  *this = std::move(copy_head);
  return *this;
}

// Without this the unique_ptr members would destroy the chain recursively, one nested destructor
// call per level.
remote_exception_data::~remote_exception_data() { ResetNested(); }

// For a chain this, B, C: `next` holds B, takes C out of B and then deletes B, whose own `nested`
// is already null; C goes the same way. No destructor ever meets a level below its own.
void remote_exception_data::ResetNested() noexcept {
  // Unlinks the levels one at a time: each is destroyed with no chain below it.
  std::unique_ptr<remote_exception_data> next = std::move(nested);
  while (next) next = std::move(next->nested);
}

remote_exception_data& remote_exception_data::NestedLevelToRead(std::size_t& levels) {
  // The count starts at 1 for the outermost level, so asking for the 64th level makes it 64 and
  // passes, while asking for the 65th throws before anything is created.
  if (++levels > max_levels)
    throw kvn::exceptions::error("kvn::event_routing::remote_exception_data: More than 64 levels of nested exceptions.");
  return GetOrCreateNested();
}

remote_exception_data& remote_exception_data::GetOrCreateNested() {
  if (!nested) nested = std::make_unique<remote_exception_data>();
  return *nested;
}

std::size_t remote_exception_data::Levels() const noexcept {
  std::size_t levels = 1;
  for (const remote_exception_data* level = nested.get(); level != nullptr; level = level->nested.get()) ++levels;
  return levels;
}

void FromException(remote_exception_data& record, const std::exception& exception) {
  caught_level level;
  Describe(exception, level);
  std::exception_ptr next = std::move(level.nested);
  Fill(record, std::move(level));

  // The levels below the outermost are built into a fresh chain that replaces
  // the record's next level only when at least one of them is recorded.
  std::unique_ptr<remote_exception_data> below;
  remote_exception_data* last = nullptr;
  std::size_t levels = 1;
  while (next) {
    caught_level inner;
    // An exception that is not a std::exception has no text to record, so the chain ends just
    // above it.
    if (!DescribeNested(next, inner)) break;
    auto fresh = std::make_unique<remote_exception_data>();
    ++levels;
    next = std::move(inner.nested);
    caught_level further;
    // Looks one level ahead, so a chain of exactly 64 is recorded whole. With 65 or more, the 64th
    // level is replaced by the cut notice and the first 63 survive. If what lies below the 64th is
    // not a std::exception, it could not be recorded anyway and nothing counts as cut.
    if (levels == remote_exception_data::max_levels && next && DescribeNested(next, further)) {
      // One more level would exceed what a peer reads: this level ends the chain
      // and says it was cut.
      fresh->exceptionType.clear();
      fresh->message = remote_exception_chain_cut_message;
      fresh->code = -1;
      // Ends the loop after this level has been linked in.
      next = nullptr;
    } else {
      Fill(*fresh, std::move(inner));
    }
    // Taken before `fresh` is moved from, since the next level is attached through it.
    remote_exception_data* added = fresh.get();
    if (last == nullptr)
      below = std::move(fresh);
    else
      last->nested = std::move(fresh);
    last = added;
  }
  if (below) record.nested = std::move(below);
}

remote_exception_data* CreateRemoteExceptionData(std::shared_ptr<kvn::serialization::IDataHolder>& holder) {
  holder = kvn::serialization::AcquireBinSerializationModule()->CreateData(
      kvn::serialization::GetTypeName<remote_exception_data>());
  if (!holder) return nullptr;
  auto* data = dynamic_cast<kvn::serialization::SerializableData<remote_exception_data>*>(holder->GetData());
  // `holder` stays set on this path, so the caller has to go by the returned pointer and not by
  // the holder.
  if (data == nullptr) return nullptr;
  // Points into the object owned by `holder`, so it is good only while that object lives.
  return &data->MutableValue();
}

const remote_exception_data* RemoteExceptionDataPtr(
    const std::shared_ptr<const kvn::serialization::IDataHolder>& holder) {
  if (!holder) return nullptr;
  // Data of another type is an ordinary outcome here, not an error, so a caller can probe an
  // answer without knowing what it holds.
  const auto* data = dynamic_cast<const kvn::serialization::ConcreteData<remote_exception_data>*>(holder->GetData());
  if (data == nullptr) return nullptr;
  return &data->Value();
}

// `data` is cloned with its whole chain, so the exception does not depend on the holder the record
// came from.
remote_exception::remote_exception(std::string kind, std::wstring senderConnectionString,
                                   std::wstring targetConnectionString, std::string path,
                                   const remote_exception_data& data)
    : kvn::exceptions::error(data.code, data.message),
      kind_(std::move(kind)),
      senderConnectionString_(std::move(senderConnectionString)),
      targetConnectionString_(std::move(targetConnectionString)),
      path_(std::move(path)),
      data_(data) {}

// The base class is initialized before the members, so the message is built from `path` and
// `endpoint` before they are moved into the fields.
send_timed_out::send_timed_out(const std::string& kind, std::string path, std::wstring endpoint)
    : kvn::exceptions::error(static_cast<int>(ERROR_TIMEOUT),
                             kind + " " + path + " sent to '" + kvn::to_narrow(endpoint) + "' timed out."),
      path_(std::move(path)),
      endpoint_(std::move(endpoint)) {}

namespace rpc {

rpc_call_failed::rpc_call_failed(const std::string& function, int code)
    : kvn::exceptions::error(code, "Rpc call failed in " + function + " function.") {}

module_already_initialized::module_already_initialized()
    : kvn::exceptions::error(-1, "event_routing::rpc: Module has been already initialized") {}

namespace {
std::atomic<detail::out_buffer_allocator> out_buffer_allocator_hook{nullptr};

void* AllocateOutBuffer(HANDLE heap, SIZE_T bytes) {
  // The acquire load pairs with the release store in SetOutBufferAllocator: what was written
  // before a hook was installed is visible to the thread that calls it.
  if (auto hook = out_buffer_allocator_hook.load(std::memory_order_acquire)) return hook(bytes);
  return HeapAlloc(heap, HEAP_ZERO_MEMORY, bytes);
}
}  // namespace

void detail::SetOutBufferAllocator(out_buffer_allocator allocator) noexcept {
  out_buffer_allocator_hook.store(allocator, std::memory_order_release);
}

bool ToRpcOutBuffers(const std::shared_ptr<kvn::serialization::IDataHolder>& holder, char** typeName,
                     std::uint8_t** data, ULONG* length) {
  const HANDLE heap = GetProcessHeap();
  kvn::serialization::IData* value = holder ? holder->GetData() : nullptr;
  if (value == nullptr) {
    // With HeapAlloc the single zero-filled byte is the terminator of an empty name.
    auto* name = static_cast<char*>(AllocateOutBuffer(heap, 1));
    if (name == nullptr) return false;
    *typeName = name;
    *data = nullptr;
    *length = 0;
    return true;
  }
  const std::string type = value->GetTypeName();
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  value->GetSerializedData(bytes, size);
  // Tested before any allocation, so there is nothing to free on this return.
  if (size > std::numeric_limits<ULONG>::max()) return false;

  auto* name = static_cast<char*>(AllocateOutBuffer(heap, type.size() + 1));
  if (name == nullptr) return false;
  std::memcpy(name, type.c_str(), type.size() + 1);
  auto* copy = static_cast<std::uint8_t*>(AllocateOutBuffer(heap, size));
  // The name block has no other owner yet and must be freed here. The output parameters are
  // assigned only once both blocks exist, so a false result never hands out half a pair.
  if (copy == nullptr) {
    HeapFree(heap, 0, name);
    return false;
  }
  // memcpy must not be given a null pointer even for zero bytes, and with an empty form `bytes`
  // may still be null.
  if (size != 0) std::memcpy(copy, bytes, size);
  *typeName = name;
  *data = copy;
  *length = static_cast<ULONG>(size);
  return true;
}

void RpcCallFailed(const char* function, DWORD code) {
  kvn::log::WriteFormatted(kvn::log::level::info, kvn::log::make_location("event_r_rpc", source_id, __LINE__),
                           "{}: RPC call failed with code {}", function, code);
  // Set after logging, because the logging calls may change the thread's last error. The exception
  // carries the same code as a signed int: 0xE06D7363 is logged as 3765269347 but becomes
  // -529697949 in the exception.
  SetLastError(code);
  throw rpc_call_failed(function, static_cast<int>(code));
}

void RaiseRpcException(DWORD status) {
  RaiseException(status, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  // A non-continuable exception never returns here; should a handler continue
  // it anyway, the failure is still reported.
  RpcCallFailed("kvn::event_routing::rpc::RaiseRpcException", status);
}

void LogCaughtException(const kvn::log::Location& location, const std::exception& exception, const char* format,
                        const std::string& argument) noexcept {
  // The function is noexcept and runs while another failure is being handled: a std::exception
  // from the logger or the formatting is dropped here, as letting it out would end the process.
  try {
    auto logger = kvn::log::GetLogger();
    if (logger == nullptr) return;
    const bool fatal = dynamic_cast<const kvn::exceptions::fatal*>(&exception) != nullptr;
    kvn::log::LogExceptionText(logger, fatal ? kvn::log::level::fatal : kvn::log::level::error, location, exception,
                               kvn::log::FormatMessage(format, argument));
  } catch (const std::exception&) {
  }
}

}  // namespace rpc
}  // namespace kvn::event_routing

namespace kvn::serialization {

using kvn::event_routing::remote_exception_data;

namespace {
// The field order is part of the binary form: it must match ReadLevel, and changing it breaks the
// exchange with peers that use the present order.
void WriteLevel(out_stream_ifc& out, const remote_exception_data& level) {
  Serialize(out, level.exceptionType);
  Serialize(out, level.message);
  Serialize(out, level.code);
}

void ReadLevel(in_stream_ifc& in, remote_exception_data& level) {
  Deserialize(in, level.exceptionType);
  Deserialize(in, level.message);
  Deserialize(in, level.code);
}
}  // namespace

void binary_form_traits<remote_exception_data>::write(out_stream_ifc& out, const remote_exception_data& value) {
  WriteLevel(out, value);
  const std::uint8_t more = 1;
  const std::uint8_t end = 0;
  // A chain of three is written as first level, 1, second level, 1, third level, 0; a lone level
  // is followed directly by 0.
  for (const remote_exception_data* level = value.nested.get(); level != nullptr; level = level->nested.get()) {
    out.write(&more, 1);
    WriteLevel(out, *level);
  }
  out.write(&end, 1);
}

void binary_form_traits<remote_exception_data>::read(in_stream_ifc& in, remote_exception_data& value) {
  remote_exception_data* level = &value;
  std::size_t levels = 1;
  for (;;) {
    ReadLevel(in, *level);
    std::uint8_t flag = 0;
    in.read(&flag, 1);
    if (flag == 0) {
      // `value` may have held a longer chain before; without this its old lower levels would
      // remain attached below the ones just read.
      level->ResetNested();
      return;
    }
    // Reuses a level the target already has, whose fields the next pass overwrites. The limit is
    // checked before that level's bytes are read, so a 64th level followed by a non-zero flag
    // fails here.
    level = &level->NestedLevelToRead(levels);
  }
}

}  // namespace kvn::serialization
