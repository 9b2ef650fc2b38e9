#include "sys/privileges.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace hux::sys {
namespace {

TEST(PrivilegesTest, NothingRequestedIsAlwaysGranted) {
  EXPECT_TRUE(HasPrivileges(0, 1000));
  EXPECT_TRUE(CurrentProcessHasPrivileges(0));
  EXPECT_FALSE(HasPrivileges(kPrivAdministrator, 1000));
  EXPECT_FALSE(HasPrivileges(kPrivAdministrator | kPrivDebugProtected, 65534));
  EXPECT_TRUE(HasPrivileges(kPrivAdministrator | kPrivDebugProtected, 0));
}

}  // namespace
}  // namespace hux::sys
