// The binary module's registry: a map from type name to the registrations made
// under it, each with a usage counter that counts the creator objects handed out
// for it (and so the holders made through it).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/critical_section.h"
#include "framework/core/recursive_shared_mutex.h"
#include "framework/serialization/bin_serialization_module.h"

namespace kvn::serialization::impl {

// Counts the live creator objects of one registration; its manual-reset event is
// signalled exactly when the count is 0.
class UsageCounter {
 public:
  // Throws kvn::exceptions::error with the last error when the event can't be made.
  UsageCounter();
  ~UsageCounter();
  UsageCounter(const UsageCounter&) = delete;
  UsageCounter& operator=(const UsageCounter&) = delete;

  void Acquire() noexcept;
  void Release() noexcept;
  std::int32_t Count() noexcept;
  // Waits up to `milliseconds` for the count to reach 0; true when it did.
  bool WaitUnused(std::uint32_t milliseconds) noexcept;

 private:
  kvn::threading::critical_section lock_;
  std::int32_t count_ = 0;
  HANDLE event_ = nullptr;
};

class IDataCreatorObject : public kvn::tasklib::keep_registered {
 public:
  virtual std::shared_ptr<IData> Create(const std::string& type_name) = 0;
};

class use_creator final : public IDataCreatorObject {
 public:
  use_creator(std::shared_ptr<UsageCounter> counter, std::shared_ptr<data_creator> creator);
  ~use_creator() override;
  // Throws std::bad_function_call when the creator holds no callable.
  std::shared_ptr<IData> Create(const std::string& type_name) override;

 private:
  std::shared_ptr<UsageCounter> counter_;
  std::shared_ptr<data_creator> creator_;
};

class DataCreatorMap : public std::enable_shared_from_this<DataCreatorMap> {
 public:
  struct entry {
    std::uint32_t id = 0;
    std::shared_ptr<UsageCounter> counter;
    std::shared_ptr<data_creator> creator;
  };

  std::uint32_t Add(const std::string& type_name, const data_creator& creator);
  std::shared_ptr<IDataCreatorObject> Find(const std::string& type_name);
  std::shared_ptr<entry> Remove(const std::string& type_name, std::uint32_t id);
  // A cookie whose release removes the registration and waits for its holders.
  std::shared_ptr<kvn::tasklib::keep_registered> make_keep_creator_registered(const std::string& type_name,
                                                                               std::uint32_t id);
  // The ids registered under the name, oldest first.
  std::vector<std::uint32_t> Ids(const std::string& type_name);

 private:
  kvn::threading::recursive_shared_mutex lock_;
  std::uint32_t last_id_ = 0;
  std::map<std::string, std::list<entry>> creators_;
};

class BinSerializationModule : public IBinSerializationModule,
                               public std::enable_shared_from_this<BinSerializationModule> {
 public:
  BinSerializationModule();
  ~BinSerializationModule() override;

  int GetInterfaceVersion() const noexcept override { return bin_serialization_module_version; }
  std::uint32_t GetLongevity() const override { return bin_serialization_module_longevity; }
  std::shared_ptr<kvn::tasklib::keep_registered> RegisterCreator(const std::string& type_name,
                                                                 data_creator creator) override;
  std::shared_ptr<IDataHolder> CreateData(const std::string& type_name) override;
  std::shared_ptr<IDataHolder> CreateData(std::shared_ptr<IData> data, HINSTANCE module) override;

  DataCreatorMap& creator_map() noexcept { return *creators_; }

 private:
  template <typename Data>
  void RegsterDataTypeForever(const std::string& type_name);

  std::shared_ptr<DataCreatorMap> creators_;
  kvn::tasklib::registrations builtin_registrations_;
};

}  // namespace kvn::serialization::impl
