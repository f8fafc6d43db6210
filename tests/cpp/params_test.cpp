#include <gtest/gtest.h>

#include "growth/tree_params.h"

namespace quelm {
TEST(ResolveMaxFeatures, Smoke) {
    TreeParams p;
    EXPECT_EQ(ResolveMaxFeatures(p, 10), 10u);
}
}  // namespace quelm
