// The in-memory form of the machine's registry: a tree of keys with typed values,
// each process's copy of the store (platform/registry/registry_store.h). Names are
// kept in their UTF-16 form with the caller's spelling; lookups fold case with the
// fixed table of registry_names.h. Value data is kept as stored (UTF-16LE for the
// string types). The tree records which keys each change touched, so that the
// store writes those keys' records alone; one key's record holds its parent's id,
// its name, change counts and values (record/load_records/resync). The whole-tree
// form (serialize/parse) is the format of the store file that the transactional
// store replaced, kept to take such a file over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/base/win_types.h"

namespace kvn::platform::detail {

// The deepest key the store holds, in components below the top (\REGISTRY): with
// the top itself that makes the 512 levels of a Windows registry tree. Keys are
// refused deeper than this where they are made, and parse refuses a file that
// holds one, so the writer never saves what the reader would refuse.
constexpr std::size_t kMaxKeyDepth = 511;

struct registry_value {
  std::u16string name;
  DWORD type = 0;
  std::string data;  // bytes as stored
};

struct registry_key_node {
  std::uint64_t id = 0;
  std::u16string name;
  bool is_volatile = false;
  // Change counts: own sub-key name changes and value changes, and the same
  // counted over the key and everything below it.
  std::uint64_t name_changes = 0;
  std::uint64_t value_changes = 0;
  std::uint64_t tree_name_changes = 0;
  std::uint64_t tree_value_changes = 0;
  std::uint64_t last_write = 0;  // FILETIME ticks
  std::vector<registry_value> values;  // in creation order
  std::vector<std::unique_ptr<registry_key_node>> children;  // sorted by folded name
  registry_key_node* parent = nullptr;

  registry_key_node* child(std::u16string_view name) const;
  registry_value* value(std::u16string_view name);
  const registry_value* value(std::u16string_view name) const;
};

// The whole registry of a machine.
class registry_tree {
 public:
  registry_tree();

  registry_key_node& top() { return *top_; }
  const registry_key_node& top() const { return *top_; }

  registry_key_node* find(std::uint64_t id) const;
  // The key at a path of components below the top, or null.
  registry_key_node* resolve(const std::vector<std::u16string>& path) const;

  // Adds a new child key (which must not exist yet) and counts the name change.
  registry_key_node& add_child(registry_key_node& parent, std::u16string name, bool is_volatile);
  // Removes a key and everything below it; counts the name change in its parent.
  void remove(registry_key_node& key);
  // Sets or replaces a value; counts a value change.
  void set_value(registry_key_node& key, std::u16string_view name, DWORD type, std::string data);
  // Removes a value; false when there was none.
  bool delete_value(registry_key_node& key, std::u16string_view name);

  // Drops every volatile key (a restarted machine).
  void drop_volatile();

  // The full path of a key below the top, in stored spelling.
  static std::vector<std::u16string> path_of(const registry_key_node& key);

  std::string boot_id;
  std::uint64_t next_id = 1;
  bool dirty = false;

  // The keys changed since clear_changes: those whose record must be written
  // (new ones among them, also in `added`) and those removed.
  const std::unordered_set<std::uint64_t>& touched() const { return touched_; }
  const std::unordered_set<std::uint64_t>& added() const { return added_; }
  const std::unordered_set<std::uint64_t>& removed() const { return removed_; }
  void clear_changes();
  // Components below the top of a key of the tree.
  static std::size_t depth_of(const registry_key_node& key);

  // The stored record of one key.
  static std::string record(const registry_key_node& key);
  // Replaces the whole content by these records (id, record); false when they
  // don't make one tree below a single top key, or a record is damaged.
  bool load_records(std::vector<std::pair<std::uint64_t, std::string>> records);
  // Brings the keys with these ids to their stored state: a record replaces or
  // adds the key, no record removes it (and what is below it). Changes made this
  // way are not counted. False when a record is damaged or names no known parent.
  bool resync(std::vector<std::pair<std::uint64_t, std::optional<std::string>>> records);

  // Serialized form; parse returns null for data that is not a valid store:
  // damaged, or a tree that breaks the rules of valid().
  std::string serialize() const;
  static std::unique_ptr<registry_tree> parse(const std::string& bytes);
  // The rules parse checks on what it read, so a tree that passes serializes
  // to bytes that parse back: every key within kMaxKeyDepth, ids unique and
  // below next_id, sub-keys sorted by folded name and distinct, sizes within
  // the format's 32-bit counts.
  bool valid() const;

 private:
  void index(registry_key_node& key);
  void unindex(registry_key_node& key);
  void count_names(registry_key_node& key);
  void count_values(registry_key_node& key);
  void touch(registry_key_node& key);
  // Takes a key and what is below it out of the tree, without counting a change.
  void detach(registry_key_node& key);

  std::unique_ptr<registry_key_node> top_;
  std::unordered_set<std::uint64_t> touched_;
  std::unordered_set<std::uint64_t> added_;
  std::unordered_set<std::uint64_t> removed_;
  std::unordered_map<std::uint64_t, registry_key_node*> by_id_;
};

std::uint64_t filetime_now();

}  // namespace kvn::platform::detail
