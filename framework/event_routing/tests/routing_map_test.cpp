/*
 * Checks the tree that maps dotted paths to handlers: which registration paths it takes, which
 * handlers a lookup finds, and in what order they are listed. A path is split into components plus
 * a wildcard flag, and AddFunction stores the handler at the node those components lead to.
 * Handlers here are plain strings equal to their own path, so a result shows directly where it
 * came from.
 */
#include "framework/event_routing/routing_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/exceptions.h"

namespace kvn::event_routing::impl {
namespace {

// A tree whose handlers are their names.
using Node = RoutingMapNode<std::string, int>;

class RoutingMapTest : public ::testing::Test {
 protected:
  void add(const std::string& path) {
    const RegistrationPath parsed = SplitRegistrationPath(path);
    AddFunction(root, parsed.components, parsed.wildcard, path, 0, path);
  }
  // The handlers found for `path`, each as "level:name", deepest level first.
  std::vector<std::string> find(const std::string& path) {
    std::vector<std::string> found;
    // The keys are negated depths, so walking the map upwards visits the deepest level first: -3,
    // then -2, down to 0 for the root. Empty components are kept, which makes "a..b" three levels
    // deep.
    for (const auto& [negated, refs] : FindFunctions(root, SplitKeepingEmpty(path, '.')))
      for (const auto& ref : refs) found.push_back(std::to_string(-negated) + ":" + *ref.function.lock());
    return found;
  }
  Node root;
};

TEST_F(RoutingMapTest, RegistrationPathsAcceptOnlyATrailingWildcard) {
  for (const char* accepted : {"a.b.*", "*", "a.b", "", "a..b", "a."}) {
    SCOPED_TRACE(accepted);
    EXPECT_NO_THROW(SplitRegistrationPath(accepted));
  }
  for (const char* rejected : {"a.*.b", "a*", "a.b*", "*.*", "a.**", "a.*.*", "x*"}) {
    SCOPED_TRACE(rejected);
    try {
      SplitRegistrationPath(rejected);
      FAIL() << "accepted";
    } catch (const kvn::exceptions::error& e) {
      EXPECT_STREQ(e.what(), "Wildcards are not supported except '*' as a last subnode.");
      EXPECT_EQ(e.code(), -1);
    }
  }
  EXPECT_EQ(SplitRegistrationPath("a..b").components, (std::vector<std::string>{"a", "", "b"}));
  // A lone "*" has no components, so its handler becomes the wildcard of the root.
  EXPECT_TRUE(SplitRegistrationPath("*").components.empty());
}

TEST_F(RoutingMapTest, LookupGoesFromTheDeepestLevelToTheRoot) {
  // "a.*" is added twice on purpose: equal registrations are kept side by side, and lookups return
  // both.
  for (const char* path : {"*", "a.*", "a.b.*", "a.b.c", "a.*"}) add(path);
  add("a..b");
  add("x.y");
  EXPECT_EQ(find("a.b.c"), (std::vector<std::string>{"3:a.b.c", "2:a.b.*", "1:a.*", "1:a.*", "0:*"}));
  // Nothing lies at level 4, and the exact handler of a.b.c does not cover paths below it, so the
  // search starts to find handlers at a.b.*.
  EXPECT_EQ(find("a.b.c.d"), (std::vector<std::string>{"2:a.b.*", "1:a.*", "1:a.*", "0:*"}));
  // The wildcard of the path's own node is not consulted, and a.bc is not below a.b.
  EXPECT_EQ(find("a.b"), (std::vector<std::string>{"1:a.*", "1:a.*", "0:*"}));
  EXPECT_EQ(find("a.bc"), (std::vector<std::string>{"1:a.*", "1:a.*", "0:*"}));
  EXPECT_EQ(find(""), (std::vector<std::string>{"0:*"}));
  EXPECT_EQ(find("a..b"), (std::vector<std::string>{"3:a..b", "1:a.*", "1:a.*", "0:*"}));
  EXPECT_EQ(find("a.b.b"), (std::vector<std::string>{"2:a.b.*", "1:a.*", "1:a.*", "0:*"}));
}

// The paths are added out of order, so the listing order comes from the tree alone. Node b has no
// exact handler and shows only "b.*" before its child "b.c".
TEST_F(RoutingMapTest, EnumerationListsExactThenWildcardThenChildrenInKeyOrder) {
  for (const char* path : {"b.c", "a.*", "a", "*", "a.b", "b.*"}) add(path);
  std::vector<std::pair<std::string, std::string>> listed;
  EnumerateFunctions(root, std::string(), listed);
  std::vector<std::string> paths;
  for (const auto& [path, description] : listed) {
    paths.push_back(path);
    EXPECT_EQ(path, description);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"*", "a", "a.*", "a.b", "b.*", "b.c"}));
}

}  // namespace
}  // namespace kvn::event_routing::impl
