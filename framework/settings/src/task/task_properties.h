// Placeholder of the task properties: the names the module hands out. Replaced
// by the task properties' own header.
#pragma once

namespace kvn::settings {

class SettingsModule;
class PropertyDispatcher;

class ITaskProperties {
 public:
  virtual ~ITaskProperties() = default;
};

class TaskProperties : public ITaskProperties {
 public:
  TaskProperties(SettingsModule* module, PropertyDispatcher* dispatcher) : module_(module), dispatcher_(dispatcher) {}

 private:
  SettingsModule* module_;
  PropertyDispatcher* dispatcher_;
};

}  // namespace kvn::settings
