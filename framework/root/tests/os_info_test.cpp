#include <gtest/gtest.h>

#include "framework/root/os_info.h"

namespace kvn::root {
namespace {

TEST(OsGeneration, VersionsClassify) {
  struct Case {
    std::uint32_t platform, major, minor, build, generation;
  };
  const Case cases[] = {
      {2, 10, 0, 22631, 35}, {2, 10, 0, 22621, 34}, {2, 10, 0, 22000, 33}, {2, 10, 0, 19045, 30},
      {2, 10, 0, 19041, 26}, {2, 10, 0, 10240, 17}, {2, 10, 0, 10586, 18}, {2, 6, 3, 9600, 16},
      {2, 6, 2, 9200, 15},   {2, 6, 1, 7601, 14},   {2, 6, 0, 6002, 13},   {2, 5, 1, 2600, 12},
      {2, 5, 0, 2195, 11},   {2, 4, 0, 1381, 10},   {2, 11, 0, 0, 35},     {1, 4, 0, 950, 1},
      {1, 4, 0, 0x04000457, 2}, {1, 4, 10, 2222, 4}, {1, 4, 90, 3000, 5},  {1, 3, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_os_generation(c.platform, c.major, c.minor, c.build), c.generation)
        << c.major << "." << c.minor << "." << c.build;
  }
}

TEST(OsGeneration, AtLeastNeedsAnNtTenBase) {
  auto saved = system_info().os_generation;
  system_info().os_generation = classify_os_generation(2, 6, 2, 9200);
  EXPECT_FALSE(os_at_least(15));
  system_info().os_generation = classify_os_generation(2, 10, 0, 10240);
  EXPECT_TRUE(os_at_least(15));
  EXPECT_FALSE(os_at_least(18));
  system_info().os_generation = saved;
}

}  // namespace
}  // namespace kvn::root
