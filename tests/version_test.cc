/*
 * Checks that versionLine() is the name plus the build's EXPECTED_VERSION.
 */
#include "version.h"

#include <gtest/gtest.h>

namespace {

TEST(VersionTest, NamesTheProjectVersion) { EXPECT_EQ(versionLine(), "sslpull " EXPECTED_VERSION); }

}  // namespace
