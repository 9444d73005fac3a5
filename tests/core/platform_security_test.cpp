// Tests of the access-list operations on a system without file access lists: no list is made for
// any account family, and misuse aborts as on every handle.
#include <gtest/gtest.h>

#include "core/hashtbl.h"
#include "core/linux/platform.h"
#include "tests/core/test-support.h"

namespace {

TEST(PlatformSecurity, NoAccessListIsMadeForAnyAccountFamily) {
  TestCore_Init();
  for (const char* account : {"Everyone", "everyone", "Users", "Authenticated", "Administrators", ""}) {
    SCOPED_TRACE(account);
    void* handle = reinterpret_cast<void*>(0x10);
    EXPECT_FALSE(Platform_SecurityCreate(account, &handle));
    EXPECT_EQ(handle, nullptr);
  }
}

TEST(PlatformSecurityDeathTest, MisuseAborts) {
  void* handle = nullptr;
  void* list = nullptr;
  EXPECT_DEATH(Platform_SecurityCreate(nullptr, &handle), "Pointer is NULL");
  EXPECT_DEATH(Platform_SecurityCreate("Everyone", nullptr), "Pointer is NULL");
  EXPECT_DEATH(Platform_SecurityGetDescriptor(nullptr, &list), "Pointer is NULL");
  EXPECT_DEATH(Platform_SecurityDelete(&handle), "Pointer is NULL");
  void* table = nullptr;
  HashTable_Create(&table, 8, 2);
  EXPECT_DEATH(Platform_SecurityGetDescriptor(table, &list), "Class mismatch pointer");
  EXPECT_DEATH(Platform_SecurityDelete(&table), "Class mismatch pointer");
  HashTable_Delete(&table);
}

}  // namespace
