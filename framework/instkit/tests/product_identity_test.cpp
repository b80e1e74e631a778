/*
 * Checks the way from a module's version resource to the identity record of the running product.
 * An id text such as "ostrel-antivirus" is split into brand and type; read_version_string finds
 * such texts in a module image; read_identity and build_identity turn them into the record with
 * its brand texts and framework flag. The images are built in memory, so host and own module can
 * be varied freely. Failures of the identity functions arrive as exceptions, which `caught` turns
 * into a code and a message. get_product_identity keeps its record for the life of the process, so
 * what a test changes must be in place before the first successful call.
 */
#include "framework/instkit/product_identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/instkit/tests/version_image.h"
#include "framework/system/registry.h"
#include "framework/system/tests/caught.h"
#include "testing/child_process.h"

namespace kvn::product_info {
namespace {

using instkit_tests::image_with_strings;
using instkit_tests::memory_image;
using instkit_tests::version_block;

// Copies the characters, because the result only points at its text, for a found value into the
// image. The copy can be compared and kept without regard to the image's life.
std::u16string text_of(const version_string_result& result) { return std::u16string(result.view()); }

void set_dword(HKEY root, const std::wstring& key, const wchar_t* name, std::uint32_t value) {
  registry::set_value(registry::key_vessel(root, key), name, &value, sizeof value, REG_DWORD);
}

using system_tests::caught;

// Brand and type are looked up separately, each by an exact, case-sensitive match of its half of
// the text. An unknown brand gives 0, an unknown product part gives type 6.
TEST(ProductIdTexts, ParseBrandsAndTypes) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  struct Case {
    const wchar_t* product_id;
    BrandId brand;
    ProductType type;
  };
  // The near misses matter most: "korvane-dustwickx" is a type of its own and not a longer
  // "dustwick", and "korvanex-vpn" loses its brand but still has type 2.
  const Case cases[] = {
      {L"korvane-antivirus", 1, 0},   {L"ostrel-antivirus", 2, 0},     {L"marrowfen-vpn", 3, 2},
      {L"mallowby-suite", 4, 5},      {L"pellior-backup", 5, 11},      {L"graybeck-passwords", 6, 10},
      {L"PlaceholderBrand-mailguard", 7, 13}, {L"korvane-firewall", 1, 12}, {L"korvane-halcyne", 1, 14},
      {L"korvane-dustwick", 1, 15},   {L"korvane-dustwickx", 1, 21},   {L"korvane-browser", 1, 16},
      {L"korvane-gathwell", 1, 19},   {L"korvane-secureline", 1, 20},  {L"korvane-driverupd", 1, 17},
      {L"korvane-webcam", 1, 22},
      // The product part may hold '-': only the first one splits.
      {L"korvane-av-defs", 1, 7},
      // Named-only ids, unknown texts and wrong case parse to 6 / 0.
      {L"korvane-cleaner", 1, 6},     {L"korvane-tuneup", 1, 6},       {L"korvane-toolbar", 1, 6},
      {L"korvane-Antivirus", 1, 6},   {L"korvane-", 1, 6},             {L"Korvane-antivirus", 0, 0},
      {L"-antivirus", 0, 0},          {L"korvanex-vpn", 0, 2},
  };
  for (const Case& c : cases) {
    // gtest prints to a narrow stream, so the id is narrowed character by character; the ids are
    // plain ASCII.
    EXPECT_EQ(get_brand_id(c.product_id), c.brand) << std::string(c.product_id, c.product_id + wcslen(c.product_id));
    EXPECT_EQ(get_product_type(c.product_id), c.type) << std::string(c.product_id, c.product_id + wcslen(c.product_id));
  }
}

TEST(ProductIdTexts, ProductIdWithoutHyphenIsInvalid) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  // The unary plus turns both lambdas into plain function pointers. Without it they have two
  // different types and the braced list cannot be deduced.
  for (auto call : {+[] { get_brand_id(L"korvane"); }, +[] { get_product_type(L"korvane"); }}) {
    const auto [code, message] = caught(call);
    EXPECT_EQ(code, 87);
    // The message quotes the rejected text, so both functions must report the id exactly as they
    // got it.
    EXPECT_EQ(message, "\"korvane\" is not valid product id");
  }
}

TEST(ProductIdTexts, NamesAndShortIds) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  EXPECT_EQ(get_company_name(1), L"Korvane Software");
  EXPECT_EQ(get_company_name(2), L"Ostrel");
  EXPECT_EQ(get_company_name(7), L"PlaceholderBrandCompany");
  EXPECT_EQ(get_brand_name(6), L"graybeck");
  // Ids just outside 1 to 7 give empty texts rather than an error; callers have to expect that.
  for (BrandId none : {0, -1, 8}) {
    EXPECT_EQ(get_company_name(none), L"");
    EXPECT_EQ(get_brand_name(none), L"");
  }
  // Types 1, 3 and 6 lie inside the range but have no short id; -1 and 23 lie just outside it.
  for (ProductType none : {1, 3, 6, -1, 23}) EXPECT_EQ(get_short_product_id(none), L"") << none;
  EXPECT_EQ(get_short_product_id(4), get_short_product_id(5));
  EXPECT_EQ(get_short_product_id(14), L"halcyne");
  // This short id holds a hyphen itself, which is why parsing may split only at the first one.
  EXPECT_NE(get_short_product_id(7).find(L'-'), std::wstring::npos);
  // Every named id is distinct (4 and 5 excepted), lower case and at most ten characters.
  std::vector<std::wstring> seen;
  for (ProductType type = 0; type <= 22; ++type) {
    const std::wstring id = get_short_product_id(type);
    // Type 4 is skipped because it shares its text with type 5 and would fail the comparison with
    // the ids already seen.
    if (id.empty() || type == 4) continue;
    EXPECT_LE(id.size(), 10u);
    for (wchar_t c : id) EXPECT_TRUE((c >= L'a' && c <= L'z') || c == L'-');
    for (const auto& other : seen) EXPECT_NE(id, other);
    seen.push_back(id);
  }
  EXPECT_EQ(make_product_id(2, 0), L"ostrel-antivirus");
  // The parts are joined without any check: brand 0 leaves nothing before the hyphen and type 6
  // nothing after it. Such texts still parse, to brand 0 or type 6.
  EXPECT_EQ(make_product_id(0, 19), L"-gathwell");
  EXPECT_EQ(make_product_id(1, 6), L"korvane-");
}

TEST(ProductVersionString, FindsValuesWithoutRegardToCase) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  // Resource type 16 is the version resource. The values are spread over two string tables and
  // "productid" is in lower case, so the search has to visit both tables and ignore case.
  const auto image = memory_image({{16, version_block({{{u"CompanyName", u"Ostrel"}},
                                                       {{u"productid", u"ostrel-antivirus"}, {u"ModuleId", u"mod"}}})}});
  const auto product = read_version_string(image.data(), L"ProductId");
  ASSERT_TRUE(product.success);
  EXPECT_EQ(text_of(product), u"ostrel-antivirus");
  // The text points into the image itself.
  EXPECT_GE(reinterpret_cast<const std::uint8_t*>(product.text), image.data());
  // Together with the check above this pins the text inside the buffer, so a result is valid only
  // as long as the image it came from.
  EXPECT_LT(reinterpret_cast<const std::uint8_t*>(product.text), image.data() + image.size());
  EXPECT_EQ(text_of(read_version_string(image.data(), L"MODULEID")), u"mod");
  EXPECT_EQ(text_of(read_version_string(image.data(), L"CompanyName")), u"Ostrel");
}

TEST(ProductVersionString, MissingValuesAndResources) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  struct Case {
    const char* name;
    std::vector<std::uint8_t> image;
    // Makes only an absent value acceptable, with success and an empty text. A module without a
    // usable resource section fails even when this is set.
    bool optional;
    bool success;
    std::u16string text;
  };
  // On failure the text field carries the reason instead of a value, so callers must look at
  // `success` before they use the text.
  const std::u16string not_found = u"Unable to determine product identifier from resources!";
  const std::u16string no_section = u"There is no resource section in module";
  // The resource directory has index 2 in a PE header. An image that declares two data directories
  // therefore ends before it, which is reported differently from a directory that is present but
  // empty.
  const Case cases[] = {
      {"absent, required", image_with_strings({{u"ModuleId", u"m"}}), false, false, not_found},
      {"absent, optional", image_with_strings({{u"ModuleId", u"m"}}), true, true, u""},
      {"no resources at all", memory_image({}), false, false, not_found},
      {"two data directories", memory_image({{16, version_block({{{u"ProductId", u"x-y"}}})}}, {2, false}), true,
       false, no_section},
      {"empty resource directory", memory_image({{16, version_block({{{u"ProductId", u"x-y"}}})}}, {16, true}),
       true, false, u"Resource section is empty"},
      {"strings not under StringFileInfo",
       memory_image({{16, version_block({{{u"ProductId", u"x-y"}}}, u"OtherFileInfo")}}), false, false, not_found},
      {"not a version resource", memory_image({{3, version_block({{{u"ProductId", u"x-y"}}})}}), false, false,
       not_found},
  };
  for (const Case& c : cases) {
    const auto result = read_version_string(c.image.data(), L"ProductId", c.optional);
    EXPECT_EQ(result.success, c.success) << c.name;
    EXPECT_EQ(text_of(result), c.text) << c.name;
  }
  // A null image is accepted and treated like a module without a resource section.
  const auto null_image = read_version_string(nullptr, L"ProductId", true);
  EXPECT_FALSE(null_image.success);
  EXPECT_EQ(text_of(null_image), no_section);
}

TEST(ProductVersionString, RootEntriesAreSearchedFromTheLast) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  // The middle entry has another type and arbitrary bytes, so the search must pass over it without
  // reading it as a version block.
  const auto image = memory_image({{16, version_block({{{u"ProductId", u"first-entry"}}})},
                                   {3, {1, 2, 3, 4}},
                                   {16, version_block({{{u"ProductId", u"last-entry"}}})}});
  EXPECT_EQ(text_of(read_version_string(image.data(), L"ProductId")), u"last-entry");
  // The last version entry has no ProductId here. The search then goes on to the one before it
  // instead of giving up.
  const auto only_first = memory_image({{16, version_block({{{u"ProductId", u"first-entry"}}})},
                                        {16, version_block({{{u"Other", u"x"}}})}});
  EXPECT_EQ(text_of(read_version_string(only_first.data(), L"ProductId")), u"first-entry");
}

TEST(ProductVersionString, ShortChildEndsTheWalk) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  auto block = version_block({{{u"ProductId", u"ostrel-antivirus"}}});
  // The first child (VarFileInfo) of the block starts after the header, key and
  // fixed information; a length below 8 there ends the walk of the top level.
  // Header (6) + "VS_VERSION_INFO" with its NUL (32), aligned: 40; + 52 bytes: 92.
  const std::size_t first_child = 92;
  // The length is a 16-bit little-endian field, so the two bytes together make 6, less than the
  // smallest child header the walk accepts.
  block[first_child] = 6;
  block[first_child + 1] = 0;
  const auto image = memory_image({{16, block}});
  // The strings are still in the block, but they come after the damaged child and are not reached.
  EXPECT_FALSE(read_version_string(image.data(), L"ProductId").success);
}

// Stores bare pointers into the vectors, so these must stay alive and unchanged while the result
// is used. A null vector stands for a module that is not there.
detail::module_images images(const std::vector<std::uint8_t>* host, bool hook, const std::vector<std::uint8_t>* own) {
  return {host ? host->data() : nullptr, hook, own ? own->data() : nullptr};
}

TEST(ProductIdentityRecord, ModuleIdComesFromHostOrOwnImage) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  // Type 19 is needed here, as the record of any other type drops its module id and the cases
  // could not be told apart.
  const auto own = image_with_strings({{u"ProductId", u"korvane-gathwell"}, {u"ModuleId", u"own-module"}});
  const auto host_with_id = image_with_strings({{u"ProductId", u"x-y"}, {u"ModuleId", u"host-module"}});
  const auto host_without_id = image_with_strings({{u"ProductId", u"x-y"}});
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>* host;
    bool hook;
    std::wstring module_id;
  };
  // The host's ModuleId wins only if the host exports the hook and has one; otherwise the own
  // image supplies it.
  const Case cases[] = {
      {"host exports the hook", &host_with_id, true, L"host-module"},
      {"host without the hook", &host_with_id, false, L"own-module"},
      {"host with the hook but no ModuleId", &host_without_id, true, L"own-module"},
  };
  for (const Case& c : cases) {
    const ProductIdentity identity = detail::read_identity(images(c.host, c.hook, &own));
    EXPECT_EQ(identity.module_id, c.module_id) << c.name;
    // The product id comes from the own image in every case: the host's "x-y" would not give type
    // 19.
    EXPECT_EQ(identity.product_type, 19) << c.name;
  }
}

TEST(ProductIdentityRecord, HostWithHookAndNoResourcesFails) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  const auto own = image_with_strings({{u"ProductId", u"korvane-antivirus"}, {u"ModuleId", u"m"}});
  const auto host = memory_image({}, {2, false});
  // The own image is complete, yet it is not used as a fallback. A host with the hook but no
  // ModuleId is tolerated, one whose resources cannot be read is an error.
  const auto [code, message] = caught([&] { detail::read_identity(images(&host, true, &own)); });
  EXPECT_EQ(code, -1);
  EXPECT_EQ(message, "There is no resource section in module");
  // A null host with the hook flag set fails in the same way.
  const auto [null_code, null_message] = caught([&] { detail::read_identity(images(nullptr, true, &own)); });
  EXPECT_EQ(null_message, "There is no resource section in module");
}

TEST(ProductIdentityRecord, MissingProductIdFails) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  const auto own = image_with_strings({{u"ModuleId", u"m"}});
  // The hook flag is off, so the null host is not an error and the failure comes from the own
  // image alone.
  const auto [code, message] = caught([&] { detail::read_identity(images(nullptr, false, &own)); });
  EXPECT_EQ(code, -1);
  EXPECT_EQ(message, "Unable to determine product identifier from resources!");
}

TEST(ProductIdentityRecord, BrandStrings) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  const ProductIdentity korvane = detail::build_identity(L"korvane-antivirus", L"antivirus");
  EXPECT_EQ(korvane.product_id, L"korvane-antivirus");
  EXPECT_EQ(korvane.brand_id, 1);
  EXPECT_EQ(korvane.product_type, 0);
  EXPECT_EQ(korvane.module_id, L"");  // kept only for type 19
  EXPECT_EQ(korvane.prefix, L"kvn");
  EXPECT_EQ(korvane.brand, L"korvane");
  EXPECT_EQ(korvane.capitalized_long_prefix, L"Korvane");
  EXPECT_EQ(korvane.company, L"Korvane Software");
  EXPECT_EQ(korvane.short_company_name, L"Korvane");
  EXPECT_EQ(korvane.long_company_name, L"Korvane Software");
  // The index is one less than the brand id: 0, 1 and 3 for brands 1, 2 and 4.
  EXPECT_EQ(korvane.brand_index, 0);
  EXPECT_FALSE(korvane.first_brand_guid == GUID{});
  EXPECT_FALSE(korvane.halcyne_enabled);

  const ProductIdentity ostrel = detail::build_identity(L"ostrel-antivirus", L"antivirus");
  EXPECT_EQ(ostrel.long_company_name, L"Ostrel Technologies");
  EXPECT_EQ(ostrel.prefix, L"ostrel");
  EXPECT_EQ(ostrel.brand_index, 1);

  const ProductIdentity mallowby = detail::build_identity(L"mallowby-antivirus", L"");
  EXPECT_EQ(mallowby.prefix, L"mlw");
  EXPECT_EQ(mallowby.brand_index, 3);
  // Not every brand has GUIDs. For this one both stay zero, so a zero GUID has to be read as
  // "none".
  EXPECT_TRUE(mallowby.first_brand_guid == GUID{});
  EXPECT_TRUE(mallowby.second_brand_guid == GUID{});

  // The capital K makes the brand unknown. The record is still built, with empty texts instead of
  // an error.
  const ProductIdentity capitalized = detail::build_identity(L"Korvane-antivirus", L"");
  EXPECT_EQ(capitalized.brand_id, 0);
  // Brand 0 gets the same index as brand 1, so the index alone does not tell an unknown brand from
  // the first one.
  EXPECT_EQ(capitalized.brand_index, 0);
  for (const std::wstring* text : {&capitalized.prefix, &capitalized.brand, &capitalized.capitalized_long_prefix,
                                   &capitalized.company, &capitalized.short_company_name,
                                   &capitalized.long_company_name})
    EXPECT_EQ(*text, L"");
}

TEST(ProductIdentityRecord, InstallerFrameworkFlag) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  // Brands 5 and 6 always; the others from HalcyneEnabled under their persistent storage key.
  EXPECT_TRUE(detail::build_identity(L"pellior-antivirus", L"").halcyne_enabled);
  EXPECT_TRUE(detail::build_identity(L"graybeck-antivirus", L"").halcyne_enabled);
  EXPECT_FALSE(detail::build_identity(L"korvane-antivirus", L"").halcyne_enabled);

  // The key name is the capitalized brand text followed by "PersistentStorage". build_identity
  // reads it on each call, so every change below shows in the next record.
  set_dword(HKEY_CLASSES_ROOT, L"KorvanePersistentStorage", L"HalcyneEnabled", 1);
  EXPECT_TRUE(detail::build_identity(L"korvane-antivirus", L"").halcyne_enabled);
  EXPECT_FALSE(detail::build_identity(L"Korvane-antivirus", L"").halcyne_enabled);  // brand 0 reads "PersistentStorage"
  // Any number other than 0 switches the flag on, not just 1.
  set_dword(HKEY_CLASSES_ROOT, L"PersistentStorage", L"HalcyneEnabled", 2);
  EXPECT_TRUE(detail::build_identity(L"Korvane-antivirus", L"").halcyne_enabled);
  set_dword(HKEY_CLASSES_ROOT, L"KorvanePersistentStorage", L"HalcyneEnabled", 0);
  EXPECT_FALSE(detail::build_identity(L"korvane-antivirus", L"").halcyne_enabled);
  // A value of another type counts as unset.
  const std::wstring text = L"1";
  registry::set_value(registry::key_vessel(HKEY_CLASSES_ROOT, L"OstrelPersistentStorage"), L"HalcyneEnabled",
                      text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)), REG_SZ);
  EXPECT_FALSE(detail::build_identity(L"ostrel-antivirus", L"").halcyne_enabled);
  // Replaces the string under the same name; only the type and data change, and now the value
  // counts.
  set_dword(HKEY_CLASSES_ROOT, L"OstrelPersistentStorage", L"HalcyneEnabled", 1);
  EXPECT_TRUE(detail::build_identity(L"ostrel-antivirus", L"").halcyne_enabled);
}

// The images get_product_identity reads in the next test.
std::vector<std::uint8_t> current_own_image;
// Takes the data pointer at the time of the call. The test can assign a new image between calls,
// and the next read sees it.
detail::module_images current_images() { return {nullptr, false, current_own_image.data()}; }

TEST(ProductIdentityRecord, InvalidProductIdIsRetriedOnTheNextCall) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  // The identity is built once per process, and the source is replaced for good.
  KVN_TEST_IN_OWN_PROCESS();
  // Replaces the function that supplies the images. It has to happen before the first
  // get_product_identity call that succeeds, because after that the images are not read again.
  detail::identity_images_source() = &current_images;
  current_own_image = image_with_strings({{u"ProductId", u"korvane"}});
  // The second round shows that a failure is not remembered: the images are read again and the
  // same error is raised.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto [code, message] = caught([] { get_product_identity(); });
    EXPECT_EQ(code, 87);
    EXPECT_EQ(message, "\"korvane\" is not valid product id");
  }
  current_own_image = image_with_strings({{u"ProductId", u"korvane-antivirus"}});
  const ProductIdentity& identity = get_product_identity();
  EXPECT_EQ(identity.brand_id, 1);
  // The same address both times: callers share one record and may hold on to the reference.
  EXPECT_EQ(&get_product_identity(), &identity);
  EXPECT_EQ(get_brand_short_name(), L"Korvane");
  // Built once: a later change of the resource is not seen.
  current_own_image = image_with_strings({{u"ProductId", u"ostrel-vpn"}});
  EXPECT_EQ(get_product_identity().brand_id, 1);
}

TEST(ProductIdentityRecord, BrandShortNames) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks is made once per process
  // These names differ from the other brand texts: brands 2, 5 and 6 share "Antivirus", and brands
  // 3 and 4 have none, just like the unknown brand 0.
  const std::pair<BrandId, const wchar_t*> cases[] = {{0, L""},          {1, L"Korvane"},   {2, L"Antivirus"},
                                                      {3, L""},          {4, L""},          {5, L"Antivirus"},
                                                      {6, L"Antivirus"}, {7, L"PlaceholderBrandShortName"}};
  for (const auto& [brand, name] : cases) EXPECT_EQ(detail::brand_short_name(brand), name) << brand;
}

}  // namespace
}  // namespace kvn::product_info
