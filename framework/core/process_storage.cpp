/*
 * Finds or creates one block for the whole process and keeps named values in it as an AVL tree
 * ordered by name. A write goes through get_process_storage, storage_lock, find_entry and
 * create_entry, and the lock must be held from the lookup to the change. Nodes, names, value cells
 * and type names are separate heap blocks with one owner each; they pass between caller and tree
 * by moving the pointers and emptying the source. The block's address is cached after the first
 * successful lookup.
 */
#include "framework/core/process_storage.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "framework/core/exceptions.h"
#include "framework/core/globals.h"
#include "platform/base/errors.h"
#include "platform/system/heap.h"
#include "platform/loader/module.h"
#include "platform/sync/wait.h"
#include "platform/ui/window_class.h"

namespace kvn::storage {

namespace detail {

void* allocate(HANDLE heap, SIZE_T bytes) noexcept {
  if (auto connector = globals::storage_allocate_connector) return connector(heap, 0, bytes);
  return HeapAlloc(heap, 0, bytes);
}

void deallocate(HANDLE heap, void* block) noexcept {
  if (block == nullptr) return;
  if (auto connector = globals::storage_deallocate_connector) {
    connector(heap, 0, block);
    return;
  }
  HeapFree(heap, 0, block);
}

void heap_string::reset() noexcept {
  deallocate(heap, buffer);
  buffer = nullptr;
  length = 0;
}

// Copies before freeing, so `text` may point into the current buffer. Assigning "abc" allocates 4
// bytes and sets length to 3; empty text allocates nothing and leaves a null buffer.
bool heap_string::assign(std::string_view text) noexcept {
  char* copy = nullptr;
  if (!text.empty()) {
    copy = static_cast<char*>(allocate(heap, text.size() + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
  }
  reset();
  buffer = copy;
  length = text.size();
  return true;
}

wchar_t* heap_string::copy_wide(std::wstring_view text) {
  HANDLE heap = globals::settings_heap != nullptr ? globals::settings_heap : GetProcessHeap();
  const SIZE_T bytes = (text.size() + 1) * sizeof(wchar_t);
  void* block = globals::settings_allocate_connector != nullptr ? globals::settings_allocate_connector(heap, 0, bytes)
                                                                 : HeapAlloc(heap, 0, bytes);
  if (block == nullptr) throw std::bad_alloc();
  auto* copy = static_cast<wchar_t*>(block);
  std::copy(text.begin(), text.end(), copy);
  copy[text.size()] = L'\0';
  return copy;
}

void heap_string::free_wide(wchar_t* text) noexcept {
  if (text == nullptr) return;
  // Must choose the same heap as copy_wide, so globals::settings_heap has to hold the same value
  // at both calls.
  HANDLE heap = globals::settings_heap != nullptr ? globals::settings_heap : GetProcessHeap();
  if (globals::settings_deallocate_connector != nullptr)
    globals::settings_deallocate_connector(heap, 0, text);
  else
    HeapFree(heap, 0, text);
}

}  // namespace detail

namespace {

std::atomic<process_storage*> g_cached_storage{nullptr};

std::int64_t height(const tree_node* node) { return node == nullptr ? 0 : node->height; }

void update_height(tree_node* node) { node->height = 1 + std::max(height(node->left), height(node->right)); }

// Rotations keep the parent links; each returns the new root of the subtree.
tree_node* rotate_left(tree_node* node) {
  // Needs a right child; rebalance ensures one by rotating left only where the right side is
  // higher.
  tree_node* pivot = node->right;
  node->right = pivot->left;
  if (pivot->left != nullptr) pivot->left->parent = node;
  pivot->parent = node->parent;
  pivot->left = node;
  node->parent = pivot;
  // The old root is now the pivot's child, so its height must be updated first; the pivot's height
  // is computed from it.
  update_height(node);
  update_height(pivot);
  return pivot;
}

tree_node* rotate_right(tree_node* node) {
  tree_node* pivot = node->left;
  node->left = pivot->right;
  if (pivot->right != nullptr) pivot->right->parent = node;
  pivot->parent = node->parent;
  pivot->right = node;
  node->parent = pivot;
  update_height(node);
  update_height(pivot);
  return pivot;
}

// Restores the AVL rule that the heights of two siblings differ by at most 1. Names a, b, c
// inserted in that order give a the child heights 0 and 2, so a left rotation puts b on top. With
// a, c, b the right child c leans left, so c is rotated right first, and the rotation of a then
// ends with b above a and c.
tree_node* rebalance(tree_node* node) {
  update_height(node);
  const std::int64_t balance = height(node->right) - height(node->left);
  if (balance > 1) {
    if (height(node->right->left) > height(node->right->right)) node->right = rotate_right(node->right);
    return rotate_left(node);
  }
  if (balance < -1) {
    if (height(node->left->right) > height(node->left->left)) node->left = rotate_left(node->left);
    return rotate_right(node);
  }
  return node;
}

int compare(std::string_view a, const detail::heap_string& b) { return a.compare(b.view()); }

// Inserts or replaces below `node`; returns the subtree's new root. `old` receives
// the replaced value.
tree_node* insert(process_storage& storage, tree_node* node, tree_node* parent, std::string_view name,
                  entry_value& value, entry_value& old) {
  if (node == nullptr) {
    auto* fresh = static_cast<tree_node*>(detail::allocate(storage.tree_heap, sizeof(tree_node)));
    if (fresh == nullptr) throw std::bad_alloc();
    *fresh = tree_node{parent, nullptr, nullptr, 1, detail::heap_string{storage.tree_heap, nullptr, 0}, value};
    // On failure `value` still belongs to the caller, so only the node's own block is freed.
    if (!fresh->name.assign(name)) {
      detail::deallocate(storage.tree_heap, fresh);
      throw std::bad_alloc();
    }
    // The node owns the cell and type name from here. The caller's copy is emptied so that the
    // cleanup in create_entry can't free them a second time.
    value = entry_value{nullptr, detail::heap_string{value.type_name.heap, nullptr, 0}};
    ++storage.count;
    return fresh;
  }
  const int order = compare(name, node->name);
  if (order < 0) {
    node->left = insert(storage, node->left, node, name, value, old);
  } else if (order > 0) {
    node->right = insert(storage, node->right, node, name, value, old);
  } else {
    // Same name: the node takes the new cell and type name, the old ones go back to the caller.
    old.cell = node->value.cell;
    node->value.cell = value.cell;
    // Swaps in the new type name, hands the displaced one to `old` and then empties `value`, so
    // each buffer keeps a single owner. The tree's shape and count don't change, so no rebalancing
    // is needed.
    std::swap(node->value.type_name, value.type_name);
    old.type_name = value.type_name;
    value = entry_value{nullptr, detail::heap_string{old.type_name.heap, nullptr, 0}};
    return node;
  }
  return rebalance(node);
}

[[noreturn]] void throw_bad_alloc() { throw std::bad_alloc(); }

}  // namespace

process_storage& get_process_storage() {
  if (process_storage* cached = g_cached_storage.load(std::memory_order_acquire)) return *cached;
  HMODULE program = GetModuleHandleW(nullptr);
  for (;;) {
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 3; ++attempt) {
      WNDCLASSEXW found{};
      found.cbSize = sizeof(found);
      if (GetClassInfoExW(program, storage_class_name, &found)) {
        auto* block = reinterpret_cast<process_storage*>(found.lpfnWndProc);
        process_storage* expected = nullptr;
        // If another thread cached the address first, the exchange fails and the cached value is
        // returned.
        g_cached_storage.compare_exchange_strong(expected, block, std::memory_order_acq_rel);
        return *g_cached_storage.load(std::memory_order_acquire);
      }
      error = GetLastError();
      Sleep(1);
    }
    // Only a class that doesn't exist leads to creation; after another error a new block could
    // duplicate one already in use.
    if (error != ERROR_CLASS_DOES_NOT_EXIST)
      throw kvn::exceptions::error(static_cast<int>(error), "Failed to get exiting process-local storage.");

    HANDLE heap = GetProcessHeap();
    auto* block = static_cast<process_storage*>(detail::allocate(heap, sizeof(process_storage)));
    if (block == nullptr) throw_bad_alloc();
    // Zeroing gives an empty tree and an empty_entry with a null cell and no type name, which
    // find_entry returns for an absent name.
    std::memset(static_cast<void*>(block), 0, sizeof(process_storage));
    // The block must be complete before RegisterClassExW, because other threads and images can
    // find and use it as soon as the class exists.
    InitializeCriticalSection(&block->lock);
    block->tree_heap = heap;
    block->empty_entry.type_name.heap = heap;

    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = reinterpret_cast<WNDPROC>(block);
    window_class.hInstance = program;
    window_class.lpszClassName = storage_class_name;
    if (RegisterClassExW(&window_class) != 0) continue;  // found by the next lookup
    error = GetLastError();
    block->empty_entry.type_name.reset();
    DeleteCriticalSection(&block->lock);
    detail::deallocate(heap, block);
    // Another image registered the class first: adopt its block.
    if (error == ERROR_CLASS_ALREADY_EXISTS) continue;
    throw kvn::exceptions::error(static_cast<int>(error), "Failed to create new process-local storage.");
  }
}

const entry_value& find_entry(process_storage& storage, std::string_view name, std::string_view type_name) {
  const tree_node* node = storage.root;
  while (node != nullptr) {
    const int order = compare(name, node->name);
    if (order == 0) {
      // Type names are compared as text, so images with their own type_info objects can still
      // agree. A stored empty name matches every requested type.
      const std::string_view stored = node->value.type_name.view();
      if (!stored.empty() && stored != type_name) throw std::bad_cast();
      return node->value;
    }
    node = order < 0 ? node->left : node->right;
  }
  return storage.empty_entry;
}

entry_value create_entry(process_storage& storage, std::string_view name, entry_value value) {
  entry_value old{nullptr, detail::heap_string{value.type_name.heap, nullptr, 0}};
  try {
    storage.root = insert(storage, storage.root, nullptr, name, value, old);
  } catch (...) {
    // Frees the cell and type name when no node took them, so the caller must not free them even
    // after an exception.
    free_entry_value(value);
    throw;
  }
  if (storage.root != nullptr) storage.root->parent = nullptr;
  return old;
}

void free_entry_value(entry_value& value) noexcept {
  detail::deallocate(value.type_name.heap, value.cell);
  value.cell = nullptr;
  value.type_name.reset();
}

void* get_raw(std::string_view name, const char* type_name) {
  process_storage& storage = get_process_storage();
  storage_lock hold(storage);
  const entry_value& entry = find_entry(storage, name, type_name);
  return entry.type_name.length != 0 && entry.cell != nullptr ? *entry.cell : nullptr;
}

void* set_raw(std::string_view name, const char* type_name, void* value) {
  process_storage& storage = get_process_storage();
  storage_lock hold(storage);
  const entry_value& current = find_entry(storage, name, type_name);
  // Read now, because the old cell is freed below. The lookup above also throws on a type mismatch
  // before anything is allocated or changed.
  void* previous = current.type_name.length != 0 && current.cell != nullptr ? *current.cell : nullptr;

  HANDLE heap = storage.tree_heap;
  entry_value fresh{static_cast<void**>(detail::allocate(heap, sizeof(void*))), detail::heap_string{heap, nullptr, 0}};
  if (fresh.cell == nullptr) throw std::bad_alloc();
  *fresh.cell = value;
  if (!fresh.type_name.assign(type_name)) {
    free_entry_value(fresh);
    throw std::bad_alloc();
  }
  entry_value old = create_entry(storage, name, fresh);
  free_entry_value(old);
  return previous;
}

CRITICAL_SECTION* get_shared_critical_section(std::string_view name) {
  process_storage& storage = get_process_storage();
  storage_lock hold(storage);
  // get_value and set_value enter the same lock again, which a critical section allows its owning
  // thread. Holding it across both keeps two callers from each creating a section for one name.
  if (auto* existing = get_value<CRITICAL_SECTION*>(name)) return existing;
  auto* section = static_cast<CRITICAL_SECTION*>(detail::allocate(storage.tree_heap, sizeof(CRITICAL_SECTION)));
  if (section == nullptr) throw std::bad_alloc();
  InitializeCriticalSection(section);
  try {
    set_value(name, section);
  } catch (...) {
    DeleteCriticalSection(section);
    detail::deallocate(storage.tree_heap, section);
    throw;
  }
  return section;
}

}  // namespace kvn::storage
