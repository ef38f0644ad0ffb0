#include <gtest/gtest.h>

#include "voke/rewrite.h"

TEST(Smoke, StoreDate) {
  voke::RunSettings s;
  s.commands_case = voke::CaseChoice::upper;
  auto r = voke::rewrite_bytes("store date() to d\r\n", s);
  EXPECT_EQ(r.output, "STORE DATE() TO D\r\n\x1A");
  EXPECT_EQ(r.counters.words_analysed, 4u);
  EXPECT_EQ(r.counters.commands_converted, 4u);
}
