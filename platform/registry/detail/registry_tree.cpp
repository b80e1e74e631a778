/*
 * Holds a tree of named keys with typed values in memory and turns it to and from bytes, either as
 * one record per key or as a single checksummed image. Changes made through add_child, remove,
 * set_value and delete_value raise counters from the changed key up to the top and collect the ids
 * of touched, added and removed keys until clear_changes forgets them. An index from id to node
 * must follow the tree at every step, since find answers from it alone. Loading checks order,
 * depth, ids and parents before a tree is accepted, while resync patches the current tree in place
 * from a list of records.
 */
#include "platform/registry/detail/registry_tree.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "platform/registry/registry_names.h"

namespace kvn::platform::detail {

namespace {

// Eight single characters without a terminating zero, so sizeof gives exactly the bytes that
// serialize writes and parse compares.
constexpr char kMagic[8] = {'K', 'V', 'N', 'R', 'E', 'G', '0', '1'};

// 64-bit FNV-1a. The cast to unsigned char matters: where char is signed, a byte such as 0x80
// would be sign-extended and change the upper bits of the hash, so the same bytes would give
// another checksum.
std::uint64_t fnv1a(const char* data, std::size_t size) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Appends to a string owned by the caller, which must outlive the writer. Sizes go out as 32-bit
// prefixes, which is why valid() limits counts and lengths to 0xFFFFFFFF.
class writer {
 public:
  explicit writer(std::string& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) { fixed(v, 4); }
  void u64(std::uint64_t v) { fixed(v, 8); }
  void bytes(const std::string& b) {
    u32(static_cast<std::uint32_t>(b.size()));
    out_ += b;
  }
  // The prefix counts UTF-16 units, not bytes, and the low byte of a unit comes first: "AB"
  // becomes 02 00 00 00 41 00 42 00.
  void name(const std::u16string& n) {
    u32(static_cast<std::uint32_t>(n.size()));
    std::size_t at = out_.size();
    out_.resize(at + 2 * n.size());
    char* p = out_.data() + at;
    for (char16_t c : n) {
      *p++ = static_cast<char>(c & 0xFF);
      *p++ = static_cast<char>(c >> 8);
    }
  }

 private:
  // Shifts instead of copying memory, so the bytes don't depend on the host's byte order:
  // fixed(0x0102, 4) appends 02 01 00 00. The buffer limits width to 8.
  void fixed(std::uint64_t v, int width) {
    char buffer[8];
    for (int i = 0; i < width; ++i) buffer[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    out_.append(buffer, static_cast<std::size_t>(width));
  }

  std::string& out_;
};

// An estimate of the serialized size, so that the output is allocated once.
std::size_t size_estimate(const registry_key_node& key) {
  // 64 covers the fixed part of a key: id 8, name length 4, volatile flag 1, five 64-bit fields
  // 40, two counts 8, together 61. The 12 per value are its name length, type and data length.
  std::size_t size = 64 + 2 * key.name.size();
  for (const auto& v : key.values) size += 12 + 2 * v.name.size() + v.data.size();
  for (const auto& child : key.children) size += size_estimate(*child);
  return size;
}

// Reads what writer wrote, without owning the bytes. Failure sticks: after a read past the end,
// later reads give zeros or empty strings, so callers may read a run of fields and test ok() once.
// at_end() is also true after a failure, so it proves nothing without ok().
class reader {
 public:
  reader(const char* data, std::size_t size) : p_(data), end_(data + size) {}
  bool ok() const { return ok_; }
  bool at_end() const { return p_ == end_; }
  std::uint64_t uint(int width) {
    // Compares against the bytes left instead of forming p_ + width, which could point beyond the
    // buffer.
    if (static_cast<std::size_t>(end_ - p_) < static_cast<std::size_t>(width)) return fail();
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p_[i])) << (8 * i);
    p_ += width;
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(uint(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(uint(4)); }
  std::uint64_t u64() { return uint(8); }
  std::string bytes() {
    std::uint32_t n = u32();
    // The length is checked before the string is made, so a damaged prefix of 0xFFFFFFFF is
    // refused without allocating 4 GB.
    if (!ok_ || static_cast<std::size_t>(end_ - p_) < n) return fail(), std::string();
    std::string b(p_, n);
    p_ += n;
    return b;
  }
  std::u16string name() {
    std::uint32_t n = u32();
    // Halving the rest avoids overflow in 2 * n. With 7 bytes left, at most 3 units are accepted.
    if (!ok_ || static_cast<std::size_t>(end_ - p_) / 2 < n) return fail(), std::u16string();
    std::u16string s(n, u'\0');
    for (std::uint32_t i = 0; i < n; ++i)
      s[i] = static_cast<char16_t>(static_cast<unsigned char>(p_[2 * i]) |
                                   (static_cast<unsigned char>(p_[2 * i + 1]) << 8));
    p_ += 2 * std::size_t{n};
    return s;
  }
  // Moving to the end is what makes the next reads fail as well. The 0 lets uint() return this
  // call's result directly.
  std::uint64_t fail() {
    ok_ = false;
    p_ = end_;
    return 0;
  }

 private:
  const char* p_;
  const char* end_;
  bool ok_ = true;
};

// The fields of one key after its id (and parent), laid out as read_key_fields
// reads them.
void write_key_fields(writer& w, const registry_key_node& key) {
  // This order is the stored format of both the records and the whole image, so a change here
  // needs the same change in read_key_fields and makes data already stored unreadable.
  w.name(key.name);
  w.u8(key.is_volatile ? 1 : 0);
  w.u64(key.name_changes);
  w.u64(key.value_changes);
  w.u64(key.tree_name_changes);
  w.u64(key.tree_value_changes);
  w.u64(key.last_write);
  w.u32(static_cast<std::uint32_t>(key.values.size()));
  for (const auto& v : key.values) {
    w.name(v.name);
    w.u32(v.type);
    w.bytes(v.data);
  }
}

// Writes a key before its children, depth first. Parent ids are left out, because nesting gives
// them, and the children keep their sorted order, which parse relies on instead of sorting again.
void write_key(writer& w, const registry_key_node& key) {
  w.u64(key.id);
  write_key_fields(w, key);
  w.u32(static_cast<std::uint32_t>(key.children.size()));
  for (const auto& child : key.children) write_key(w, *child);
}

// The fields of one key after its id (and parent), as both the record of one key
// and the earlier whole-tree format lay them out: name, volatility, change counts,
// last write time, then the values.
void read_key_fields(reader& r, registry_key_node& key) {
  key.name = r.name();
  key.is_volatile = r.u8() != 0;
  key.name_changes = r.u64();
  key.value_changes = r.u64();
  key.tree_name_changes = r.u64();
  key.tree_value_changes = r.u64();
  key.last_write = r.u64();
  std::uint32_t values = r.u32();
  // Testing ok() ends the loop soon after the data runs out, whatever a damaged count claims. A
  // blank value may have been appended by then, so callers must discard the key when the reader
  // failed.
  for (std::uint32_t i = 0; i < values && r.ok(); ++i) {
    registry_value v;
    v.name = r.name();
    v.type = r.u32();
    v.data = r.bytes();
    key.values.push_back(std::move(v));
  }
}

// `depth` counts the components below the top; the limit also bounds the recursion.
bool read_key(reader& r, registry_key_node& key, std::size_t depth) {
  if (depth > kMaxKeyDepth) return false;
  key.id = r.u64();
  read_key_fields(r, key);
  std::uint32_t children = r.u32();
  for (std::uint32_t i = 0; i < children && r.ok(); ++i) {
    auto child = std::make_unique<registry_key_node>();
    // The address stays good after the move into the parent's list, because the nodes live on the
    // heap and just their owning pointers move.
    child->parent = &key;
    if (!read_key(r, *child, depth + 1)) return false;
    key.children.push_back(std::move(child));
  }
  return r.ok();
}

// Binary search for the first child whose name doesn't sort before `name`: the match if there is
// one, else the place to insert. Among "A" and "C", a search for "B" gives "C". The children must
// be sorted by registry_compare_names.
auto child_position(const registry_key_node& parent, std::u16string_view name) {
  return std::lower_bound(parent.children.begin(), parent.children.end(), name,
                          [](const std::unique_ptr<registry_key_node>& c, std::u16string_view n) {
                            return registry_compare_names(c->name, n) < 0;
                          });
}

}  // namespace

std::uint64_t filetime_now() {
  using namespace std::chrono;
  auto since_unix = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
  // Moves the start from 1970 to 1601, in units of 100 ns: 134774 days * 86400 s * 10,000,000.
  return static_cast<std::uint64_t>(since_unix) + 116444736000000000ull;
}

registry_key_node* registry_key_node::child(std::u16string_view n) const {
  auto it = child_position(*this, n);
  // The position found may hold the next larger name, so equality still has to be tested.
  return (it != children.end() && registry_names_equal((*it)->name, n)) ? it->get() : nullptr;
}

// A linear search, since values are kept in the order they were first set, not sorted. The pointer
// leads into the key's own list, so look it up again after values were added or deleted.
registry_value* registry_key_node::value(std::u16string_view n) {
  for (auto& v : values)
    if (registry_names_equal(v.name, n)) return &v;
  return nullptr;
}

const registry_value* registry_key_node::value(std::u16string_view n) const {
  return const_cast<registry_key_node*>(this)->value(n);
}

registry_tree::registry_tree() : top_(std::make_unique<registry_key_node>()) {
  // The top key takes an id like other keys but is not touched, so a new tree lists no changed
  // keys.
  top_->id = next_id++;
  index(*top_);
}

// Null for an id that is not in the tree, such as that of a removed key. A holder of an id can
// thus notice the removal, where a kept pointer would dangle.
registry_key_node* registry_tree::find(std::uint64_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

// An empty path gives the top key itself.
registry_key_node* registry_tree::resolve(const std::vector<std::u16string>& path) const {
  registry_key_node* key = top_.get();
  for (const auto& part : path) {
    key = key->child(part);
    if (!key) return nullptr;
  }
  return key;
}

// The caller makes sure that `name` is new below the parent, since siblings must stay distinct for
// lookups and for valid().
registry_key_node& registry_tree::add_child(registry_key_node& parent, std::u16string name, bool is_volatile) {
  auto node = std::make_unique<registry_key_node>();
  node->id = next_id++;
  node->name = std::move(name);
  node->is_volatile = is_volatile;
  node->parent = &parent;
  node->last_write = filetime_now();
  auto& ref = *node;
  // Uses ref.name because `name` has been moved from. `ref` itself stays valid when ownership
  // passes to the parent's list.
  auto it = child_position(parent, ref.name);
  parent.children.insert(it, std::move(node));
  index(ref);
  // count_names starts at the parent, so the new key has to be touched separately or its own id
  // would be missing from touched_.
  touch(ref);
  added_.insert(ref.id);
  count_names(parent);
  return ref;
}

// Removes the key with everything below it; the top key is left alone. Ids are gathered before
// detach frees the nodes. A key added and removed between two clear_changes calls ends up in
// removed_ alone.
void registry_tree::remove(registry_key_node& key) {
  registry_key_node* parent = key.parent;
  if (!parent) return;
  std::vector<const registry_key_node*> stack{&key};
  while (!stack.empty()) {
    const auto* k = stack.back();
    stack.pop_back();
    removed_.insert(k->id);
    touched_.erase(k->id);
    added_.erase(k->id);
    for (const auto& child : k->children) stack.push_back(child.get());
  }
  detach(key);
  // `key` no longer exists here, which is why its parent was saved at the start.
  count_names(*parent);
}

void registry_tree::detach(registry_key_node& key) {
  registry_key_node* parent = key.parent;
  if (!parent) return;
  // Must come before the erase, which frees the subtree and would leave dangling pointers in
  // by_id_. No counters or change sets are altered, so resync can use detach to apply removals.
  unindex(key);
  auto it = std::find_if(parent->children.begin(), parent->children.end(),
                         [&](const std::unique_ptr<registry_key_node>& c) { return c.get() == &key; });
  if (it != parent->children.end()) parent->children.erase(it);
}

// An existing value keeps its place and the spelling of its name. Writing identical data still
// counts as a change.
void registry_tree::set_value(registry_key_node& key, std::u16string_view name, DWORD type, std::string data) {
  if (auto* existing = key.value(name)) {
    existing->type = type;
    existing->data = std::move(data);
  } else {
    key.values.push_back(registry_value{std::u16string(name), type, std::move(data)});
  }
  count_values(key);
}

bool registry_tree::delete_value(registry_key_node& key, std::u16string_view name) {
  auto it = std::find_if(key.values.begin(), key.values.end(),
                         [&](const registry_value& v) { return registry_names_equal(v.name, name); });
  // A missing value changes no counter and does not make the tree dirty.
  if (it == key.values.end()) return false;
  key.values.erase(it);
  count_values(key);
  return true;
}

// Collects first and removes afterwards, since remove alters the child lists being walked. The
// walk doesn't go below a volatile key, so no collected key lies under another one and none is
// freed before its turn.
void registry_tree::drop_volatile() {
  std::vector<registry_key_node*> doomed;
  std::vector<registry_key_node*> stack{top_.get()};
  while (!stack.empty()) {
    auto* key = stack.back();
    stack.pop_back();
    for (auto& child : key->children) {
      if (child->is_volatile)
        doomed.push_back(child.get());
      else
        stack.push_back(child.get());
    }
  }
  for (auto* key : doomed) remove(*key);
}

// The top key has no part in the path, so its own path is empty and resolve() leads back to the
// same key.
std::vector<std::u16string> registry_tree::path_of(const registry_key_node& key) {
  std::vector<std::u16string> path;
  for (const auto* k = &key; k->parent; k = k->parent) path.push_back(k->name);
  std::reverse(path.begin(), path.end());
  return path;
}

void registry_tree::index(registry_key_node& key) {
  by_id_[key.id] = &key;
  for (auto& child : key.children) index(*child);
}

void registry_tree::unindex(registry_key_node& key) {
  by_id_.erase(key.id);
  for (auto& child : key.children) unindex(*child);
}

// After a key is added below A\B, B gets one more name change, and B, A and the top each get one
// more tree change. All three are touched, because these counters are part of their records.
void registry_tree::count_names(registry_key_node& key) {
  key.name_changes++;
  key.last_write = filetime_now();
  for (auto* k = &key; k; k = k->parent) {
    k->tree_name_changes++;
    touch(*k);
  }
  dirty = true;
}

void registry_tree::count_values(registry_key_node& key) {
  key.value_changes++;
  key.last_write = filetime_now();
  for (auto* k = &key; k; k = k->parent) {
    k->tree_value_changes++;
    touch(*k);
  }
  dirty = true;
}

void registry_tree::touch(registry_key_node& key) {
  touched_.insert(key.id);
  dirty = true;
}

namespace {
// clear() zeroes every bucket, and a set keeps the buckets of the largest batch it
// ever held (an import, a fill of many keys): a large table is dropped instead, so
// that clearing after each later small change costs the size of that change, not of
// the store.
void forget_all(std::unordered_set<std::uint64_t>& ids) {
  if (ids.bucket_count() > 64)
    ids = std::unordered_set<std::uint64_t>();
  else
    ids.clear();
}
}  // namespace

// To be called once the collected changes are dealt with, since whatever is still listed is
// forgotten.
void registry_tree::clear_changes() {
  forget_all(touched_);
  forget_all(added_);
  forget_all(removed_);
  dirty = false;
}

// The top has depth 0 and its children 1, the same counting that kMaxKeyDepth is compared with
// when loading.
std::size_t registry_tree::depth_of(const registry_key_node& key) {
  std::size_t depth = 0;
  for (const auto* k = key.parent; k; k = k->parent) ++depth;
  return depth;
}

namespace {

struct decoded_record {
  std::uint64_t parent = 0;
  std::unique_ptr<registry_key_node> key;
};

// Reads one key's record into a new node (without children or parent).
std::optional<decoded_record> decode_record(std::uint64_t id, const std::string& bytes) {
  reader r(bytes.data(), bytes.size());
  decoded_record out;
  out.key = std::make_unique<registry_key_node>();
  auto& key = *out.key;
  key.id = id;
  out.parent = r.u64();
  read_key_fields(r, key);
  // Leftover bytes count as damage. Id 0 is refused because a parent of 0 marks the top key.
  // Longer loops of parents can't be seen in one record and are left to the callers.
  if (!r.ok() || !r.at_end() || id == 0 || out.parent == id) return std::nullopt;
  return out;
}

void insert_child(registry_key_node& parent, std::unique_ptr<registry_key_node> child) {
  child->parent = &parent;
  auto it = child_position(parent, child->name);
  parent.children.insert(it, std::move(child));
}

}  // namespace

// Children aren't listed; each child's record names its parent instead, so the tree can be rebuilt
// from records in whatever order they come.
std::string registry_tree::record(const registry_key_node& key) {
  std::string out;
  out.reserve(64 + 2 * key.name.size() + key.values.size() * 16);
  writer w(out);
  w.u64(key.parent ? key.parent->id : 0);
  write_key_fields(w, key);
  return out;
}

// Builds the new tree aside and swaps it in after the last check, so a false result leaves the
// current tree as it was. next_id and boot_id are in no record and are not changed here. On
// success, pointers to the former keys dangle.
bool registry_tree::load_records(std::vector<std::pair<std::uint64_t, std::string>> records) {
  std::unordered_map<std::uint64_t, decoded_record> nodes;
  nodes.reserve(records.size());
  std::unique_ptr<registry_key_node> top;
  for (auto& [id, bytes] : records) {
    auto decoded = decode_record(id, bytes);
    if (!decoded || nodes.count(id)) return false;
    // Swapping frees the buffer at once, where clear() could keep its capacity; records and
    // decoded keys then don't pile up in memory together.
    std::string().swap(bytes);
    nodes.emplace(id, std::move(*decoded));
  }
  // Parents are found by raw pointer: the owners move into the parents' vectors.
  std::unordered_map<std::uint64_t, registry_key_node*> raw;
  raw.reserve(nodes.size());
  for (auto& [id, decoded] : nodes) raw.emplace(id, decoded.key.get());
  // On refusal every key goes back to its entry in `nodes`, which frees them all:
  // keys whose parents form a cycle own each other and would never be freed.
  auto refuse = [&] {
    for (auto& [id, key] : raw)
      for (auto& child : key->children)
        if (child) nodes.at(child->id).key = std::move(child);
    if (top) nodes.at(top->id).key = std::move(top);
    return false;
  };
  for (auto& [id, decoded] : nodes) {
    if (decoded.parent == 0) {
      if (top) return refuse();
      top = std::move(decoded.key);
      continue;
    }
    auto parent = raw.find(decoded.parent);
    if (parent == raw.end()) return refuse();
    decoded.key->parent = parent->second;
    parent->second->children.push_back(std::move(decoded.key));
  }
  if (!top) return refuse();
  std::size_t count = 0;
  std::vector<std::pair<registry_key_node*, std::size_t>> stack{{top.get(), 0}};
  while (!stack.empty()) {
    auto [key, depth] = stack.back();
    stack.pop_back();
    ++count;
    if (depth > kMaxKeyDepth) return refuse();
    // Children were appended in the hash map's order, so they are sorted here, as child_position
    // needs. After sorting, the comparison below can fail just for two siblings with equal names.
    std::sort(key->children.begin(), key->children.end(),
              [](const std::unique_ptr<registry_key_node>& a, const std::unique_ptr<registry_key_node>& b) {
                return registry_compare_names(a->name, b->name) < 0;
              });
    for (std::size_t i = 0; i < key->children.size(); ++i) {
      if (i > 0 && registry_compare_names(key->children[i - 1]->name, key->children[i]->name) >= 0) return refuse();
      stack.emplace_back(key->children[i].get(), depth + 1);
    }
  }
  // Keys that don't reach the top (a cycle of parents) are damage too.
  if (count != nodes.size()) return refuse();
  top_ = std::move(top);
  by_id_.clear();
  by_id_.reserve(count);
  index(*top_);
  clear_changes();
  return true;
}

// A record without bytes stands for a removed key, one with bytes for the key's present state.
// Nothing is added to the change sets or counted. Unlike load_records, a false result can leave
// the tree partly updated.
bool registry_tree::resync(std::vector<std::pair<std::uint64_t, std::optional<std::string>>> records) {
  // Removed keys first: a key made again under the same name has another id.
  for (const auto& [id, bytes] : records) {
    if (bytes) continue;
    // If an ancestor was detached earlier in the loop, find gives null here, so the order of the
    // removals doesn't matter.
    if (auto* key = find(id); key && key->parent) detach(*key);
  }
  std::unordered_map<std::uint64_t, decoded_record> pending;
  for (const auto& [id, bytes] : records) {
    if (!bytes) continue;
    auto decoded = decode_record(id, *bytes);
    if (!decoded) return false;
    // A known key is updated in place, so its address, name, parent and children stay as they are.
    if (auto* key = find(id)) {
      key->is_volatile = decoded->key->is_volatile;
      key->name_changes = decoded->key->name_changes;
      key->value_changes = decoded->key->value_changes;
      key->tree_name_changes = decoded->key->tree_name_changes;
      key->tree_value_changes = decoded->key->tree_value_changes;
      key->last_write = decoded->key->last_write;
      key->values = std::move(decoded->key->values);
    } else {
      pending.emplace(id, std::move(*decoded));
    }
  }
  // New keys go below their parents, which may be new themselves.
  std::vector<std::uint64_t> chain;
  // Each round climbs from one pending key to the first whose parent is in the tree, then inserts
  // downwards. With 7 below 5 and 5 below the existing 1, the chain is 7, 5 and the inserts are 5,
  // 7.
  while (!pending.empty()) {
    chain.assign(1, pending.begin()->first);
    for (;;) {
      auto& decoded = pending.at(chain.back());
      if (find(decoded.parent)) break;
      // A chain longer than the number of pending keys must repeat one, so the parents form a
      // loop; without this test the climb would never end.
      if (!pending.count(decoded.parent) || chain.size() > pending.size()) return false;
      chain.push_back(decoded.parent);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      auto entry = pending.find(*it);
      auto* parent = find(entry->second.parent);
      if (!parent) return false;
      if (parent->child(entry->second.key->name)) return false;
      auto* key = entry->second.key.get();
      insert_child(*parent, std::move(entry->second.key));
      // Indexing at once lets the next key of the chain find this one as its parent.
      index(*key);
      pending.erase(entry);
    }
  }
  return true;
}

std::string registry_tree::serialize() const {
  std::string out;
  out.reserve(size_estimate(*top_) + 64 + boot_id.size());
  out.append(kMagic, sizeof(kMagic));
  writer w(out);
  w.bytes(boot_id);
  w.u64(next_id);
  write_key(w, *top_);
  // The hash is computed before u64 appends it, so it covers everything ahead of itself, the
  // leading magic included.
  w.u64(fnv1a(out.data(), out.size()));
  return out;
}

std::unique_ptr<registry_tree> registry_tree::parse(const std::string& bytes) {
  // The size test also keeps the subtraction of the 8 checksum bytes below from wrapping around.
  if (bytes.size() < sizeof(kMagic) + 8 || std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) return nullptr;
  std::size_t body = bytes.size() - 8;
  reader check(bytes.data() + body, 8);
  if (check.u64() != fnv1a(bytes.data(), body)) return nullptr;
  reader r(bytes.data() + sizeof(kMagic), body - sizeof(kMagic));
  auto tree = std::make_unique<registry_tree>();
  // The constructor indexed a top key of its own, which is about to be replaced; its entry would
  // otherwise point to a freed node.
  tree->by_id_.clear();
  tree->boot_id = r.bytes();
  tree->next_id = r.u64();
  auto top = std::make_unique<registry_key_node>();
  // Also catches a failure in the two reads above, since the reader stays failed.
  if (!read_key(r, *top, 0) || !r.at_end()) return nullptr;
  tree->top_ = std::move(top);
  tree->index(*tree->top_);
  if (!tree->valid()) return nullptr;
  return tree;
}

// Checks what lookups, new ids and the 32-bit sizes of the format depend on. It walks with its own
// stack, so depth costs no recursion.
bool registry_tree::valid() const {
  constexpr std::size_t kMaxCount = 0xFFFFFFFFu;  // sizes and counts are stored in 32 bits
  std::size_t count = 0;
  std::vector<std::pair<const registry_key_node*, std::size_t>> stack{{top_.get(), 0}};
  while (!stack.empty()) {
    auto [key, depth] = stack.back();
    stack.pop_back();
    ++count;
    if (depth > kMaxKeyDepth) return false;
    // Ids must be unique and below next_id, or a new key could reuse one.
    if (key->id >= next_id || find(key->id) != key) return false;
    if (key->name.size() > kMaxCount || key->values.size() > kMaxCount || key->children.size() > kMaxCount)
      return false;
    for (const auto& v : key->values)
      if (v.name.size() > kMaxCount || v.data.size() > kMaxCount) return false;
    for (std::size_t i = 0; i < key->children.size(); ++i) {
      // Children sorted by folded name and distinct, or lookups would miss them.
      if (i > 0 && registry_compare_names(key->children[i - 1]->name, key->children[i]->name) >= 0) return false;
      stack.emplace_back(key->children[i].get(), depth + 1);
    }
  }
  // Equal counts show that the index has no entries beyond the keys reached from the top.
  return count == by_id_.size() && boot_id.size() <= kMaxCount;
}

}  // namespace kvn::platform::detail
