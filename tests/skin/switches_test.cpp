// The skin's switch filter: exactly "cef" and "devserver", as written.
#include "skin/switches.h"

#include <gtest/gtest.h>

namespace {

TEST(SkinSwitches, OnlyTheTwoNamesAsWritten) {
  for (const char* name : {"cef", "devserver"}) EXPECT_TRUE(ShouldRemoveSkinSwitch(name)) << name;
  for (const char* name : {"CEF", "Cef", "cefs", "ce", "devServer", "devserver2", "", "skin", "skinserver"})
    EXPECT_FALSE(ShouldRemoveSkinSwitch(name)) << name;
}

}  // namespace
