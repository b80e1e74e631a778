// Placeholder of the property RPC connector: the names the module hands out.
// Replaced by the connector's own header.
#pragma once

namespace kvn::settings {
class PropertyStoreServer;
}  // namespace kvn::settings

namespace kvn::settings::rpc {

class IPropertyRpcConnector {
 public:
  virtual ~IPropertyRpcConnector() = default;
};

class PropertyRpcConnector : public IPropertyRpcConnector {
 public:
  explicit PropertyRpcConnector(PropertyStoreServer* server) : server_(server) {}

 private:
  PropertyStoreServer* server_;
};

}  // namespace kvn::settings::rpc
