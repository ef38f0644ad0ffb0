#include <gtest/gtest.h>

#include "rewrite/rewrite.h"

TEST(Smoke, StoreDate) {
  voke::RunSettings s;
  s.commands_case = voke::CaseChoice::upper;
  auto r = voke::rewrite_bytes("store date() to d\r\n", s);
  EXPECT_EQ(r.output, "STORE DATE() TO D\r\n\x1A");
  EXPECT_EQ(r.counters.words_analysed, 4u);
  EXPECT_EQ(r.counters.commands_converted, 4u);
}

#include "e2e_support.h"

TEST(Smoke, BinaryRewritesFile) {
  voke::test::ScratchDir dir;
  voke::test::write_file(dir / "test.prg", "store date() to d\r\n");
  auto run = voke::test::run_voke({"test", "u"}, {.cwd = dir.path});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(voke::test::read_file(dir / "test.prg"), "STORE DATE() TO D\r\n\x1A");
  EXPECT_EQ(voke::test::read_file(dir / "test.bak"), "store date() to d\r\n");
  EXPECT_TRUE(run.out.starts_with(voke::test::progress_text(1)));
  EXPECT_EQ(run.err, "");
}
