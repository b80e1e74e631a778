#include "platform/registry/detail/registry_tree.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/registry/registry_names.h"

namespace kvn::platform::detail {

namespace {

constexpr char kMagic[8] = {'K', 'V', 'N', 'R', 'E', 'G', '0', '1'};

std::uint64_t fnv1a(const char* data, std::size_t size) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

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
  void fixed(std::uint64_t v, int width) {
    char buffer[8];
    for (int i = 0; i < width; ++i) buffer[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    out_.append(buffer, static_cast<std::size_t>(width));
  }

  std::string& out_;
};

// An estimate of the serialized size, so that the output is allocated once.
std::size_t size_estimate(const registry_key_node& key) {
  std::size_t size = 64 + 2 * key.name.size();
  for (const auto& v : key.values) size += 12 + 2 * v.name.size() + v.data.size();
  for (const auto& child : key.children) size += size_estimate(*child);
  return size;
}

class reader {
 public:
  reader(const char* data, std::size_t size) : p_(data), end_(data + size) {}
  bool ok() const { return ok_; }
  bool at_end() const { return p_ == end_; }
  std::uint64_t uint(int width) {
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
    if (!ok_ || static_cast<std::size_t>(end_ - p_) < n) return fail(), std::string();
    std::string b(p_, n);
    p_ += n;
    return b;
  }
  std::u16string name() {
    std::uint32_t n = u32();
    if (!ok_ || static_cast<std::size_t>(end_ - p_) / 2 < n) return fail(), std::u16string();
    std::u16string s(n, u'\0');
    for (std::uint32_t i = 0; i < n; ++i)
      s[i] = static_cast<char16_t>(static_cast<unsigned char>(p_[2 * i]) |
                                   (static_cast<unsigned char>(p_[2 * i + 1]) << 8));
    p_ += 2 * std::size_t{n};
    return s;
  }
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

void write_key(writer& w, const registry_key_node& key) {
  w.u64(key.id);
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
  w.u32(static_cast<std::uint32_t>(key.children.size()));
  for (const auto& child : key.children) write_key(w, *child);
}

// `depth` counts the components below the top; the limit also bounds the recursion.
bool read_key(reader& r, registry_key_node& key, std::size_t depth) {
  if (depth > kMaxKeyDepth) return false;
  key.id = r.u64();
  key.name = r.name();
  key.is_volatile = r.u8() != 0;
  key.name_changes = r.u64();
  key.value_changes = r.u64();
  key.tree_name_changes = r.u64();
  key.tree_value_changes = r.u64();
  key.last_write = r.u64();
  std::uint32_t values = r.u32();
  for (std::uint32_t i = 0; i < values && r.ok(); ++i) {
    registry_value v;
    v.name = r.name();
    v.type = r.u32();
    v.data = r.bytes();
    key.values.push_back(std::move(v));
  }
  std::uint32_t children = r.u32();
  for (std::uint32_t i = 0; i < children && r.ok(); ++i) {
    auto child = std::make_unique<registry_key_node>();
    child->parent = &key;
    if (!read_key(r, *child, depth + 1)) return false;
    key.children.push_back(std::move(child));
  }
  return r.ok();
}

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
  return static_cast<std::uint64_t>(since_unix) + 116444736000000000ull;
}

registry_key_node* registry_key_node::child(std::u16string_view n) const {
  auto it = child_position(*this, n);
  return (it != children.end() && registry_names_equal((*it)->name, n)) ? it->get() : nullptr;
}

registry_value* registry_key_node::value(std::u16string_view n) {
  for (auto& v : values)
    if (registry_names_equal(v.name, n)) return &v;
  return nullptr;
}

const registry_value* registry_key_node::value(std::u16string_view n) const {
  return const_cast<registry_key_node*>(this)->value(n);
}

registry_tree::registry_tree() : top_(std::make_unique<registry_key_node>()) {
  top_->id = next_id++;
  index(*top_);
}

registry_key_node* registry_tree::find(std::uint64_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

registry_key_node* registry_tree::resolve(const std::vector<std::u16string>& path) const {
  registry_key_node* key = top_.get();
  for (const auto& part : path) {
    key = key->child(part);
    if (!key) return nullptr;
  }
  return key;
}

registry_key_node& registry_tree::add_child(registry_key_node& parent, std::u16string name, bool is_volatile) {
  auto node = std::make_unique<registry_key_node>();
  node->id = next_id++;
  node->name = std::move(name);
  node->is_volatile = is_volatile;
  node->parent = &parent;
  node->last_write = filetime_now();
  auto& ref = *node;
  auto it = child_position(parent, ref.name);
  parent.children.insert(it, std::move(node));
  index(ref);
  count_names(parent);
  return ref;
}

void registry_tree::remove(registry_key_node& key) {
  registry_key_node* parent = key.parent;
  if (!parent) return;
  unindex(key);
  auto it = std::find_if(parent->children.begin(), parent->children.end(),
                         [&](const std::unique_ptr<registry_key_node>& c) { return c.get() == &key; });
  if (it != parent->children.end()) parent->children.erase(it);
  count_names(*parent);
}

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
  if (it == key.values.end()) return false;
  key.values.erase(it);
  count_values(key);
  return true;
}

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

void registry_tree::count_names(registry_key_node& key) {
  key.name_changes++;
  key.last_write = filetime_now();
  for (auto* k = &key; k; k = k->parent) k->tree_name_changes++;
  dirty = true;
}

void registry_tree::count_values(registry_key_node& key) {
  key.value_changes++;
  key.last_write = filetime_now();
  for (auto* k = &key; k; k = k->parent) k->tree_value_changes++;
  dirty = true;
}

std::string registry_tree::serialize() const {
  std::string out;
  out.reserve(size_estimate(*top_) + 64 + boot_id.size());
  out.append(kMagic, sizeof(kMagic));
  writer w(out);
  w.bytes(boot_id);
  w.u64(next_id);
  write_key(w, *top_);
  w.u64(fnv1a(out.data(), out.size()));
  return out;
}

std::unique_ptr<registry_tree> registry_tree::parse(const std::string& bytes) {
  if (bytes.size() < sizeof(kMagic) + 8 || std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) return nullptr;
  std::size_t body = bytes.size() - 8;
  reader check(bytes.data() + body, 8);
  if (check.u64() != fnv1a(bytes.data(), body)) return nullptr;
  reader r(bytes.data() + sizeof(kMagic), body - sizeof(kMagic));
  auto tree = std::make_unique<registry_tree>();
  tree->by_id_.clear();
  tree->boot_id = r.bytes();
  tree->next_id = r.u64();
  auto top = std::make_unique<registry_key_node>();
  if (!read_key(r, *top, 0) || !r.at_end()) return nullptr;
  tree->top_ = std::move(top);
  tree->index(*tree->top_);
  if (!tree->valid()) return nullptr;
  return tree;
}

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
  return count == by_id_.size() && boot_id.size() <= kMaxCount;
}

}  // namespace kvn::platform::detail
