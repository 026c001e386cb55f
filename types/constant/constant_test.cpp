/*
 * Checks both filled kinds after Init, and that 2 and -1 give an empty name.
 */
#include "types/constant/constant.h"

#include <gtest/gtest.h>

namespace constant {
namespace {

TEST(ClubKindName, KnownAndUnknownKinds) {
  Init();
  EXPECT_EQ(ClubKindName(0), "亲友圈");
  EXPECT_EQ(ClubKindName(1), "竞技场");
  EXPECT_EQ(ClubKindName(2), "");
  EXPECT_EQ(ClubKindName(-1), "");
}

}  // namespace
}  // namespace constant
