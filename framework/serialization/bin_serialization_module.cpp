/*
 * Keeps creators of data objects under type names and makes sure that removing one waits for the
 * objects made through it. Registering adds an entry to the map and hands back a cookie; creating
 * data takes the earliest entry of the name and counts one use on it until the returned holder is
 * destroyed. Releasing the cookie takes the entry out of the map first and then waits, up to a
 * limit, for that count to reach zero. The module registers its built-in types in its constructor
 * through the same path and drops them in its destructor.
 */
#include "framework/serialization/bin_serialization_module.h"

#include <atomic>
#include <mutex>

#include "framework/core/at_exit_actions.h"
#include "framework/core/singleton.h"
#include "framework/log/log.h"
#include "framework/serialization/impl/bin_serialization_module_impl.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"

namespace kvn::serialization {

namespace impl {

namespace {
constexpr char source_id[] = "5E41A0C7";
std::atomic<std::uint32_t> release_wait_limit{30000};

// Waits for the holders of a removed registration: not at all during process
// exit (a holder leaked until then is never released), otherwise up to the
// limit; what is still held is logged.
void wait_for_holders(UsageCounter& counter, const std::string& type_name) {
  const bool exiting = kvn::lifetime::impl::at_exit_actions::exit_started.load();
  if (!exiting && counter.WaitUnused(release_wait_limit.load())) return;
  // The last holder may have gone between the timeout and this line; then there is nothing to log.
  const std::int32_t held = counter.Count();
  if (held == 0) return;
  kvn::log::WriteFormatted(5, kvn::log::make_location("serialization", source_id, __LINE__),
                           "Registration of data type '{}' released while {} data object(s) made through it "
                           "are alive{}.",
                           type_name, held, exiting ? " at process exit" : "; stopped waiting");
}
}  // namespace

// Applies to waits that start later; one already running keeps the limit it read.
void SetCreatorReleaseWaitLimit(std::uint32_t milliseconds) noexcept { release_wait_limit = milliseconds; }
std::uint32_t CreatorReleaseWaitLimit() noexcept { return release_wait_limit.load(); }

UsageCounter::UsageCounter() {
  // Manual reset, and signalled from the start because a count of zero means unused. It stays
  // signalled for every waiter until the next first use.
  event_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (event_ == nullptr)
    throw kvn::exceptions::error(static_cast<int>(GetLastError()), "kvn::serialization::impl::UsageCounter: Cannot create event");
}

UsageCounter::~UsageCounter() {
  if (event_ != nullptr) CloseHandle(event_);
}

void UsageCounter::Acquire() noexcept {
  kvn::threading::critical_section_lock guard(lock_);
  // Only the step from 0 to 1 clears the event. The lock makes the count and the event change
  // together, so a concurrent Release can't leave them disagreeing.
  if (count_++ == 0) ResetEvent(event_);
}

void UsageCounter::Release() noexcept {
  kvn::threading::critical_section_lock guard(lock_);
  // Only the step from 1 to 0 signals. With two holders, the first release takes the count from 2
  // to 1 and waiters go on waiting.
  if (count_-- == 1) SetEvent(event_);
}

std::int32_t UsageCounter::Count() noexcept {
  kvn::threading::critical_section_lock guard(lock_);
  return count_;
}

bool UsageCounter::WaitUnused(std::uint32_t milliseconds) noexcept {
  // Waits without taking lock_, since Release needs that lock to signal the event.
  return WaitForSingleObject(event_, milliseconds) == WAIT_OBJECT_0;
}

use_creator::use_creator(std::shared_ptr<UsageCounter> counter, std::shared_ptr<data_creator> creator)
    : counter_(std::move(counter)), creator_(std::move(creator)) {
  // Uses the member, because the parameter of nearly the same name has been moved from.
  counter_->Acquire();
}

use_creator::~use_creator() {
  // The creator reference goes before the count: Release may wake the thread that is removing the
  // registration, and by then this object must no longer hold the creator.
  creator_.reset();
  counter_->Release();
}

std::shared_ptr<IData> use_creator::Create(const std::string& type_name) {
  // A missing creator fails in the same way as calling an empty std::function.
  if (!creator_ || !*creator_) throw std::bad_function_call();
  return (*creator_)(type_name);
}

std::uint32_t DataCreatorMap::Add(const std::string& type_name, const data_creator& creator) {
  // The creator and its counter are made before the lock is taken, which keeps allocation and a
  // possible throw from event creation outside it.
  auto shared_creator = std::make_shared<data_creator>(creator);
  auto counter = std::make_shared<UsageCounter>();
  kvn::threading::recursive_write_guard guard(lock_);
  const std::uint32_t id = ++last_id_;
  // Appending keeps the entries in order of registration, which is why Find takes the front one.
  creators_[type_name].push_back(entry{id, std::move(counter), std::move(shared_creator)});
  return id;
}

std::shared_ptr<IDataCreatorObject> DataCreatorMap::Find(const std::string& type_name) {
  kvn::threading::recursive_read_guard guard(lock_);
  auto found = creators_.find(type_name);
  if (found == creators_.end() || found->second.empty()) return nullptr;
  const entry& first = found->second.front();
  // The use is counted while the read lock is still held. Remove needs the write lock, so it can't
  // take the entry out between the lookup and the count; once an entry is removed, its count can
  // only fall.
  return std::make_shared<use_creator>(first.counter, first.creator);
}

std::shared_ptr<DataCreatorMap::entry> DataCreatorMap::Remove(const std::string& type_name, std::uint32_t id) {
  kvn::threading::recursive_write_guard guard(lock_);
  auto found = creators_.find(type_name);
  if (found == creators_.end()) return nullptr;
  auto& entries = found->second;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->id != id) continue;
    // The entry is moved out before the erase and given to the caller, who can then wait on its
    // counter after the lock is released. The name keeps its list even when that becomes empty.
    auto removed = std::make_shared<entry>(std::move(*it));
    entries.erase(it);
    return removed;
  }
  return nullptr;
}

std::shared_ptr<kvn::tasklib::keep_registered> DataCreatorMap::make_keep_creator_registered(
    const std::string& type_name, std::uint32_t id) {
  // Holds the map weakly, so a cookie that outlives the map does nothing when released and doesn't
  // keep the map alive.
  return kvn::tasklib::make_reg_cookie([map = weak_from_this(), type_name, id]() noexcept {
    try {
      auto owner = map.lock();
      if (!owner) return;
      auto removed = owner->Remove(type_name, id);
      if (!removed) return;
      // Runs with the map unlocked, so other threads can still register and create meanwhile. A
      // thread that releases the cookie while it owns a holder made through it blocks its own
      // progress until the limit runs out.
      wait_for_holders(*removed->counter, type_name);
    } catch (const std::exception& e) {
      kvn::log::LogException(kvn::log::make_location("tasks", source_id, __LINE__), e);
    }
  });
}

std::vector<std::uint32_t> DataCreatorMap::Ids(const std::string& type_name) {
  kvn::threading::recursive_read_guard guard(lock_);
  std::vector<std::uint32_t> ids;
  auto found = creators_.find(type_name);
  if (found != creators_.end())
    for (const auto& e : found->second) ids.push_back(e.id);
  return ids;
}

namespace {
class creator_data_holder final : public IDataHolder {
 public:
  creator_data_holder(std::shared_ptr<IDataCreatorObject> creator, std::shared_ptr<IData> data)
      : creator_(std::move(creator)), data_(std::move(data)) {}
  ~creator_data_holder() override {
    // The data is destroyed while its use is still counted, because its destructor may belong to
    // the component that registered the creator. Dropping the creator afterwards ends the use and
    // may let that component's release continue.
    data_.reset();
    creator_.reset();
  }
  IData* GetData() const override { return data_.get(); }

 private:
  std::shared_ptr<IDataCreatorObject> creator_;
  std::shared_ptr<IData> data_;
};

class module_data_holder final : public IDataHolder {
 public:
  module_data_holder(HMODULE module, std::shared_ptr<IData> data) : module_(module), data_(std::move(data)) {}
  ~module_data_holder() override {
    // The data must go before the module reference, since the code of its destructor may lie in
    // that module.
    data_.reset();
    if (module_ != nullptr) FreeLibrary(module_);
  }
  IData* GetData() const override { return data_.get(); }

 private:
  HMODULE module_;
  std::shared_ptr<IData> data_;
};
}  // namespace

template <typename Data>
void BinSerializationModule::RegsterDataTypeForever(const std::string& type_name) {
  // The cookie is stored with the module, so the type stays registered until the destructor clears
  // the collection.
  builtin_registrations_.add(
      RegisterCreator(type_name, [](const std::string&) -> std::shared_ptr<IData> { return std::make_shared<Data>(); }));
}

BinSerializationModule::BinSerializationModule() : creators_(std::make_shared<DataCreatorMap>()) {
  RegsterDataTypeForever<blob_data_t>("binary");
  RegsterDataTypeForever<json_data_t>("json");
  RegsterDataTypeForever<string_data_t>("string");
  RegsterDataTypeForever<wstring_data_t>("wstring");
  RegsterDataTypeForever<PodData<bool>>("bool");
  RegsterDataTypeForever<PodData<char>>("char");
  RegsterDataTypeForever<IntegerData<std::int8_t>>("int8");
  RegsterDataTypeForever<IntegerData<std::int16_t>>("int16");
  RegsterDataTypeForever<IntegerData<std::int32_t>>("int32");
  RegsterDataTypeForever<IntegerData<std::int64_t>>("int64");
  RegsterDataTypeForever<IntegerData<std::uint8_t>>("uint8");
  RegsterDataTypeForever<IntegerData<std::uint16_t>>("uint16");
  RegsterDataTypeForever<IntegerData<std::uint32_t>>("uint32");
  RegsterDataTypeForever<IntegerData<std::uint64_t>>("uint64");
  RegsterDataTypeForever<PodData<float>>("float");
  RegsterDataTypeForever<PodData<double>>("double");
  RegsterDataTypeForever<PodData<long double>>("long double");
  RegsterDataTypeForever<SerializableData<unknown_data>>(GetTypeName<unknown_data>());
}

// Cleared while creators_ still exists, so that the cookies can lock the map and really remove
// their entries.
BinSerializationModule::~BinSerializationModule() { builtin_registrations_.clear(); }

std::shared_ptr<kvn::tasklib::keep_registered> BinSerializationModule::RegisterCreator(const std::string& type_name,
                                                                                       data_creator creator) {
  const std::uint32_t id = creators_->Add(type_name, creator);
  return creators_->make_keep_creator_registered(type_name, id);
}

std::shared_ptr<IDataHolder> BinSerializationModule::CreateData(const std::string& type_name) {
  auto creator = creators_->Find(type_name);
  if (!creator) return nullptr;
  auto data = creator->Create(type_name);
  // When the creator made nothing, leaving here destroys the local `creator` and so ends the use
  // it counted.
  if (!data) return nullptr;
  return std::make_shared<creator_data_holder>(std::move(creator), std::move(data));
}

std::shared_ptr<IDataHolder> BinSerializationModule::CreateData(std::shared_ptr<IData> data, HINSTANCE module) {
  HMODULE pinned = nullptr;
  // The flag lets any address inside a module stand for it. Success adds a reference, which the
  // holder gives back with FreeLibrary; on failure the holder is still made but pins nothing.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(module), &pinned))
    pinned = nullptr;
  return std::make_shared<module_data_holder>(pinned, std::move(data));
}

}  // namespace impl

namespace detail::bin_ser {

namespace {
using BinSerializationModuleWrapper =
    kvn::mi::ModuleWrapper<impl::BinSerializationModule, IBinSerializationModule, &GetModuleLifetimeObject, 1,
                           bin_serialization_module_longevity>;
}  // namespace

std::shared_ptr<IBinSerializationModule> CreateBinSerializationModule() {
  return BinSerializationModuleWrapper::instance();
}

std::shared_ptr<kvn::mi::IModuleLifetime> GetModuleLifetimeObject() { return kvn::mi::GetModuleLifetimeLib(); }

void CheckModuleVersion(const IBinSerializationModule& module) {
  kvn::CheckInterfaceVersion<IBinSerializationModule>(module, bin_serialization_module_version);
}

}  // namespace detail::bin_ser

std::shared_ptr<IBinSerializationModule> AcquireBinSerializationModule() {
  BinSerializationModuleInterface handle;
  return handle.GetRequiredModule("Binary Serialization Module already unloaded.",
                                  [](const IBinSerializationModule& m) { detail::bin_ser::CheckModuleVersion(m); });
}

namespace {
struct type_registrations_longevity {
  // Reading the value acquires the module, so this throws when the module is already unloaded.
  static std::uint32_t longevity() { return AcquireBinSerializationModule()->GetLongevity() + 1; }
};
}  // namespace

kvn::tasklib::registrations& ModuleTypeRegistrations() {
  // Initialised on the first call, and once only even when several threads arrive together.
  static kvn::lifetime::basic_singleton<kvn::tasklib::registrations, type_registrations_longevity> registrations;
  return registrations.get();
}

}  // namespace kvn::serialization
