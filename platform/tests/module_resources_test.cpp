// The version resources that the build embeds in the project's binaries, read in
// memory from loaded modules.
#include <gtest/gtest.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf16.h"
#include "platform/loader/module.h"
#include "platform/loader/module_resources.h"

namespace {

using kvn::platform::module_resource_image;

// Finds the version resource in a module's memory and compares its strings with the values the
// build supplies. The walk starts at version_block_of, which leads from the image headers to the
// version block; read_node decodes one block, children_of lists the blocks inside it, and
// string_value combines them to look up a name. Numbers are read through a memcpy helper, so no
// offset has to be aligned for its type. Blocks are plain pointers into the module's mapping, so
// they are valid only while the module stays loaded.
template <typename T>
T at(const BYTE* base, std::size_t offset) {
  T value{};
  std::memcpy(&value, base + offset, sizeof(T));
  return value;
}

// Rounds up to a multiple of four: 30 becomes 32, and 32 stays 32.
std::size_t align4(std::size_t value) { return (value + 3) & ~std::size_t{3}; }

// Folds only the letters a to z, so the result does not depend on the locale. Comparing the
// lengths first lets the loop index both keys.
bool same_key(std::u16string_view key, std::u16string_view wanted) {
  if (key.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
    if (fold(key[i]) != fold(wanted[i])) return false;
  }
  return true;
}

// A walker written from the published layouts, independent of the layer: the
// version block of an image as it lies in memory, found through the optional
// header's resource directory (root entries from the last to the first, the
// first entry of the name and language levels).
const BYTE* version_block_of(const BYTE* image) {
  // The field at 0x3C gives the offset of the PE signature; its 4 bytes and the 20-byte file
  // header come before the optional header.
  const auto nt = at<std::uint32_t>(image, 0x3C);
  const BYTE* optional = image + nt + 4 + 20;
  // 0x20B marks the 64-bit form of the optional header, whose wider fields move the directory
  // count from offset 92 to 108.
  const std::size_t count_offset = at<std::uint16_t>(optional, 0) == 0x20B ? 108 : 92;
  // Resources are directory 2, so the count must be at least 3. In the 64-bit form the entry's
  // address is at 108 + 4 + 2 * 8 = 128 and its size at 132.
  if (at<std::uint32_t>(optional, count_offset) <= 2) return nullptr;
  const auto resource_rva = at<std::uint32_t>(optional, count_offset + 4 + 2 * 8);
  if (at<std::uint32_t>(optional, count_offset + 4 + 2 * 8 + 4) == 0) return nullptr;
  const BYTE* root = image + resource_rva;
  // Entries with names and entries with numbers are counted separately but lie in one array, which
  // starts at offset 16 with 8 bytes each.
  const std::size_t entries = at<std::uint16_t>(root, 12) + std::size_t{at<std::uint16_t>(root, 14)};
  // The test comes before the decrement takes effect in the body: three entries visit 2, 1 and 0,
  // and zero entries visit none, without the unsigned index wrapping.
  for (std::size_t e = entries; e-- > 0;) {
    // Resource type 16 is the version resource.
    if (at<std::uint32_t>(root, 16 + 8 * e) != 16) continue;
    // The top bit only marks a subdirectory. The remaining bits are an offset from the resource
    // root, not from the image.
    const BYTE* names = root + (at<std::uint32_t>(root, 20 + 8 * e) & 0x7FFFFFFF);
    const BYTE* languages = root + (at<std::uint32_t>(names, 20) & 0x7FFFFFFF);
    const BYTE* data = root + at<std::uint32_t>(languages, 20);
    // Unlike the directory offsets, the data entry holds an address relative to the image, so it
    // is added to the image base.
    return image + at<std::uint32_t>(data, 0);
  }
  return nullptr;
}

// The key is a copy, while the three pointers refer to the block itself. The end pointer is one
// past the block's last byte.
struct node {
  std::u16string key;
  const BYTE* value;
  const BYTE* first_child;
  const BYTE* end;
};

node read_node(const BYTE* block) {
  node n;
  // Three 16-bit fields come first: the block's length, the value's length and the value's type.
  std::size_t offset = 6;
  for (char16_t unit; (unit = at<char16_t>(block, offset)) != 0; offset += 2) n.key += unit;
  // Skips the key's terminating zero, then pads. For the 11 units of Translation the zero is at 6
  // + 22 = 28, so the value starts at align4(30) = 32.
  offset = align4(offset + 2);
  n.value = block + offset;
  // Text values count units, binary ones bytes.
  const std::size_t value_bytes = at<std::uint16_t>(block, 2) * (at<std::uint16_t>(block, 4) == 1 ? 2 : 1);
  n.first_child = block + align4(offset + value_bytes);
  n.end = block + at<std::uint16_t>(block, 0);
  return n;
}

std::vector<const BYTE*> children_of(const BYTE* block) {
  const node parent = read_node(block);
  std::vector<const BYTE*> children;
  for (const BYTE* child = parent.first_child; child < parent.end;) {
    const std::uint16_t length = at<std::uint16_t>(child, 0);
    // A header and an empty key already take 8 bytes, so a smaller length is no block. Stopping
    // here also keeps a length of 0 from looping forever.
    if (length < 8) break;
    children.push_back(child);
    // The stored length leaves out the padding between siblings: a block of 34 bytes is followed
    // by the next one at 36.
    child += align4(length);
  }
  return children;
}

// The string value `name` of a version block (keys compared without case).
std::optional<std::u16string> string_value(const BYTE* block, std::u16string_view name) {
  // Strings sit two levels down, in tables below StringFileInfo; the other child of the version
  // block is skipped. The first matching name wins.
  for (const BYTE* info : children_of(block)) {
    if (!same_key(read_node(info).key, u"StringFileInfo")) continue;
    for (const BYTE* table : children_of(info))
      for (const BYTE* string : children_of(table)) {
        const node n = read_node(string);
        if (!same_key(n.key, name)) continue;
        std::u16string text;
        for (const BYTE* p = n.value; at<char16_t>(p, 0) != 0; p += 2) text += at<char16_t>(p, 0);
        return text;
      }
  }
  return std::nullopt;
}

std::u16string u16(const char* text) { return kvn::platform::to_utf16(kvn::platform::from_utf8(text)); }

TEST(ModuleResources, TheProgramCarriesItsVersionResourceInMemory) {
  const BYTE* image = module_resource_image(nullptr);
  ASSERT_NE(image, nullptr) << GetLastError();
  // A null handle and the program's own handle must lead to the same image.
  EXPECT_EQ(module_resource_image(GetModuleHandleW(nullptr)), image);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(image) % 4, 0u);
  // The image lies in the program's own mapping and is exactly the generated one.
  HMODULE holder = nullptr;
  // With the unchanged-refcount flag the lookup takes no reference, so the holder needs no
  // FreeLibrary.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(image), &holder));
  EXPECT_EQ(holder, GetModuleHandleW(nullptr));
  std::ifstream file(KVN_TEST_RESOURCE_IMAGE, std::ios::binary);
  const std::vector<char> generated{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // Has to come before the comparison: if the file could not be read, the vector would be empty
  // and comparing zero bytes would succeed.
  ASSERT_GT(generated.size(), 0x200u);
  EXPECT_EQ(std::memcmp(image, generated.data(), generated.size()), 0);

  const BYTE* block = version_block_of(image);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(read_node(block).key, u"VS_VERSION_INFO");
  // This is the signature that opens the fixed part of the version information.
  EXPECT_EQ(at<std::uint32_t>(read_node(block).value, 0), 0xFEEF04BDu);
  struct expected {
    const char16_t* name;
    std::u16string value;
  };
  // The names in odd case check that the lookup ignores case, as ProductId and PRODUCTID must give
  // the same value.
  for (const expected& e : {expected{u"ProductId", u16(KVN_TEST_PRODUCT_ID)},
                            expected{u"PRODUCTID", u16(KVN_TEST_PRODUCT_ID)},
                            expected{u"moduleid", u16(KVN_TEST_MODULE_ID)},
                            expected{u"CompanyName", u16(KVN_TEST_COMPANY_NAME)},
                            expected{u"ProductName", u16(KVN_TEST_PRODUCT_NAME)},
                            expected{u"FileVersion", u16(KVN_TEST_FILE_VERSION)},
                            expected{u"FileDescription", u"Platform tests"}}) {
    const auto value = string_value(block, e.name);
    ASSERT_TRUE(value.has_value()) << kvn::platform::to_utf8(kvn::platform::from_utf16(e.name));
    EXPECT_EQ(*value, e.value);
  }
  EXPECT_FALSE(string_value(block, u"NoSuchValue").has_value());
  // The translation names the string table's language and code page.
  const std::vector<const BYTE*> children = children_of(block);
  ASSERT_EQ(children.size(), 2u);
  const std::vector<const BYTE*> tables = children_of(children[0]);
  ASSERT_EQ(tables.size(), 1u);
  // The key spells the language and the code page in hex: 0409, then 04b0, which is 1200. The
  // translation entry below must hold the same pair.
  EXPECT_EQ(read_node(tables[0]).key, u"040904b0");
  const node var_info = read_node(children[1]);
  EXPECT_EQ(var_info.key, u"VarFileInfo");
  const node translation = read_node(children_of(children[1]).at(0));
  EXPECT_EQ(translation.key, u"Translation");
  EXPECT_EQ(at<std::uint16_t>(translation.value, 0), 0x0409);
  EXPECT_EQ(at<std::uint16_t>(translation.value, 2), 1200);
}

TEST(ModuleResources, ASharedObjectCarriesItsOwn) {
  const std::wstring path = kvn::platform::from_utf8(KVN_TEST_MODULE_PATH);
  const HMODULE module = LoadLibraryW(path.c_str());
  ASSERT_NE(module, nullptr) << GetLastError();
  const BYTE* image = module_resource_image(module);
  ASSERT_NE(image, nullptr) << GetLastError();
  // A module's own image must be returned, not the program's.
  EXPECT_NE(image, module_resource_image(nullptr));
  // The module that holds the image's address is the shared object.
  HMODULE holder = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(image), &holder));
  EXPECT_EQ(holder, module);
  const BYTE* block = version_block_of(image);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(string_value(block, u"ProductId"), u"korvane-testmodule");
  EXPECT_EQ(string_value(block, u"ModuleId"), u"testmodule");
  EXPECT_EQ(string_value(block, u"FileDescription"), u"Loader test module");
  // Unloading comes last, because the image and the block point into the module's memory.
  EXPECT_TRUE(FreeLibrary(module));
}

TEST(ModuleResources, ModulesWithoutOneAndUnknownModules) {
  const HMODULE libc = GetModuleHandleW(L"libc.so.6");
  ASSERT_NE(libc, nullptr);
  // Makes sure that the library's handle is not just the program's, which does carry a resource.
  ASSERT_NE(libc, GetModuleHandleW(nullptr));
  struct Case {
    HMODULE module;
    DWORD error;
  };
  // The address of a local variable serves as a handle that belongs to no module, and it must give
  // a different error from a module without a resource.
  int local = 0;
  for (const Case& c : {Case{libc, ERROR_RESOURCE_DATA_NOT_FOUND},
                        Case{GetModuleHandleW(L"kernel32.dll"), ERROR_RESOURCE_DATA_NOT_FOUND},
                        Case{reinterpret_cast<HMODULE>(&local), ERROR_MOD_NOT_FOUND}}) {
    // The first two cases expect the same error, so it is cleared to keep one result from standing
    // in for the next.
    SetLastError(0);
    EXPECT_EQ(module_resource_image(c.module), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

}  // namespace
