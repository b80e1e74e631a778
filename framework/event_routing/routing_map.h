// Handler trees shared by the routers: one node per path component, each with
// the handlers registered for exactly its path and those registered for every
// path below it ("prefix.*"; "*" at the root). Lookups copy weak references out
// under the router's shared lock; registration cookies remove their handler and
// wait until no call of it is running, unless released from inside such a call
// or the wait would close a ring of releases (running_calls.h).
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/recursive_shared_mutex.h"
#include "framework/event_routing/running_calls.h"
#include "framework/tasklib/keep_registered.h"

namespace kvn::event_routing::impl {

// Splits `text` at every `separator`, keeping empty pieces ("a..b" gives three;
// "" gives one empty piece).
std::vector<std::string> SplitKeepingEmpty(std::string_view text, char separator);

struct RegistrationPath {
  std::vector<std::string> components;
  bool wildcard = false;
};

// Splits a registration path; a last component "*" makes it a wildcard
// registration of the prefix. Throws kvn::exceptions::error "Wildcards are not
// supported except '*' as a last subnode." for any other "*".
RegistrationPath SplitRegistrationPath(std::string_view path);

template <typename Function, typename AdditionalData>
struct function_container_item {
  std::shared_ptr<Function> function;
  AdditionalData data;
  std::string description;
  std::shared_ptr<kvn::threading::recursive_mrsw_mutex> lock;
};

// What a lookup hands out for one item: nothing in it keeps the handler alive.
template <typename Function, typename AdditionalData>
struct HandlerReference {
  std::weak_ptr<Function> function;
  AdditionalData data;
  std::string description;
  std::shared_ptr<kvn::threading::recursive_mrsw_mutex> lock;
};

template <typename Function, typename AdditionalData>
struct RoutingMapNode {
  using item_type = function_container_item<Function, AdditionalData>;
  using list_type = std::list<item_type>;
  using position_type = std::pair<list_type*, typename list_type::iterator>;
  using reference_type = HandlerReference<Function, AdditionalData>;
  // Groups by negated path level: iteration yields the deepest level first.
  using found_type = std::map<int, std::vector<reference_type>>;

  list_type exact;
  list_type wildcard;
  std::map<std::string, std::shared_ptr<RoutingMapNode>> children;
};

// Inserts a handler below `root` (the router holds its tree lock exclusively).
template <typename Node, typename Function, typename AdditionalData>
typename Node::position_type AddFunction(Node& root, const std::vector<std::string>& components, bool wildcard,
                                         Function function, AdditionalData data, std::string description) {
  Node* node = &root;
  for (const std::string& component : components) {
    std::shared_ptr<Node>& child = node->children[component];
    if (!child) child = std::make_shared<Node>();
    node = child.get();
  }
  typename Node::list_type& list = wildcard ? node->wildcard : node->exact;
  list.push_back(typename Node::item_type{std::make_shared<Function>(std::move(function)), std::move(data),
                                          std::move(description),
                                          std::make_shared<kvn::threading::recursive_mrsw_mutex>()});
  return {&list, std::prev(list.end())};
}

namespace detail {
template <typename Node>
void AppendReferences(const typename Node::list_type& list, int level, typename Node::found_type& found) {
  if (list.empty()) return;
  auto& group = found[-level];
  for (const auto& item : list) group.push_back({item.function, item.data, item.description, item.lock});
}
}  // namespace detail

// The handlers for an incoming path: the wildcard items of every node on the way
// down (not those of the path's own node) and the exact items of the path's node.
template <typename Node>
typename Node::found_type FindFunctions(const Node& root, const std::vector<std::string>& components) {
  typename Node::found_type found;
  const Node* node = &root;
  int level = 0;
  for (const std::string& component : components) {
    detail::AppendReferences<Node>(node->wildcard, level, found);
    auto child = node->children.find(component);
    if (child == node->children.end() || !child->second) return found;
    node = child->second.get();
    ++level;
  }
  detail::AppendReferences<Node>(node->exact, level, found);
  return found;
}

// Appends (path, description) for every item of the subtree: exact items, then
// wildcard items, then the children in key order.
template <typename Node>
void EnumerateFunctions(const Node& node, const std::string& prefix,
                        std::vector<std::pair<std::string, std::string>>& out) {
  for (const auto& item : node.exact) out.emplace_back(prefix, item.description);
  for (const auto& item : node.wildcard) out.emplace_back(prefix.empty() ? std::string("*") : prefix + ".*", item.description);
  for (const auto& [key, child] : node.children) {
    if (child) EnumerateFunctions(*child, prefix.empty() ? key : prefix + "." + key, out);
  }
}

// Unlinks the item at `position` under `tree_lock` and then waits, on the item's
// own lock, until no call of the handler is running; it does not wait inside
// such a call on this thread, nor when a running call waits for this thread
// (running_calls.h).
template <typename Node>
void RemoveFunctionAt(kvn::threading::recursive_shared_mutex& tree_lock, typename Node::position_type position) {
  typename Node::item_type item;
  {
    kvn::threading::recursive_write_guard hold(tree_lock);
    item = std::move(*position.second);
    position.first->erase(position.second);
  }
  if (item.lock)
    ReleaseAfterRunningCalls(*item.lock, [&item] { item.function.reset(); });
  else
    item.function.reset();
}

// A cookie that carries a description (the event router: "path, name").
class KeepRegisteredWithDescr : public kvn::tasklib::keep_registered {
 public:
  explicit KeepRegisteredWithDescr(std::string description) : description_(std::move(description)) {}
  const std::string& description() const noexcept { return description_; }

 private:
  std::string description_;
};

// Logs a failure of a cookie's removal (level 8 for fatal errors, else 7).
void LogRemovalFailure(const std::exception& failure) noexcept;

// The registration cookie of a router's handler: holds the router strongly and
// removes the handler when released.
template <typename Router, typename Position>
class KeepRegistered final : public KeepRegisteredWithDescr {
 public:
  KeepRegistered(std::shared_ptr<Router> router, Position position, std::string description)
      : KeepRegisteredWithDescr(std::move(description)), router_(std::move(router)), position_(position) {}

  ~KeepRegistered() override {
    try {
      if (router_) router_->RemoveFunction(position_);
    } catch (const std::exception& failure) {
      LogRemovalFailure(failure);
    }
    router_.reset();
  }

 private:
  std::shared_ptr<Router> router_;
  Position position_;
};

}  // namespace kvn::event_routing::impl
