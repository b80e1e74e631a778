/*
 * Checks that the random generator fills a caller's buffer, and that missing flags, a null buffer
 * and an algorithm handle are refused.
 */
#include "platform/system/bcrypt_random.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(BCryptGenRandom, FillsTheBufferAndRefusesWhatIsNotOffered) {
  unsigned char first[64] = {}, second[64] = {};
  ASSERT_EQ(BCryptGenRandom(nullptr, first, sizeof first, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
  ASSERT_EQ(BCryptGenRandom(nullptr, second, sizeof second, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
  // Both buffers start zeroed, so calls that reported success without writing would leave them
  // equal.
  EXPECT_NE(std::memcmp(first, second, sizeof first), 0);

  EXPECT_EQ(BCryptGenRandom(nullptr, first, sizeof first, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(BCryptGenRandom(nullptr, nullptr, 8, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(BCryptGenRandom(reinterpret_cast<BCRYPT_ALG_HANDLE>(first), first, 8, BCRYPT_USE_SYSTEM_PREFERRED_RNG),
            STATUS_INVALID_HANDLE);
}
