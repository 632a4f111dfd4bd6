#include "config.h"

#include <gtest/gtest.h>

TEST(Config, IdentityIsFixed) {
    EXPECT_EQ(orvane::config::product_name, "Orvane Radio");
    EXPECT_EQ(orvane::config::version, "0.2.0");
}
