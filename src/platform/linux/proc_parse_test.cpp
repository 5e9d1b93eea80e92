/*
 * Checks the /proc parsers on literal texts: tick counts scaled to seconds, guest time taken out
 * of user and nice, meminfo sums and fallbacks, the last-parenthesis rule of process stat lines,
 * and the NUL-separated command line together with the completion of a cut command name.
 */
#include "platform/linux/proc_parse.h"

#include <gtest/gtest.h>

namespace tavrune::platform::proc {
namespace {

TEST(ProcParseTest, StatLinesBecomeSecondsPerProcessorAndInTotal) {
  // The "cpu" line sums 1371 ticks over its ten fields, so Total() at 100 ticks per second is
  // 13.71; the "intr", "cpufreq" and "ctxt" lines add nothing.
  const char* text =
      "cpu  200 10 100 1000 50 5 5 1 0 0\n"
      "cpu0 100 5 50 500 25 3 2 1 0 0\n"
      "cpu1 100 5 50 500 25 2 3 0\n"  // an older kernel: fewer fields
      "intr 12345 1 2\n"
      "cpufreq 9\n"
      "ctxt 999\n";
  StatTimes t = ParseStat(text, 100);
  ASSERT_TRUE(t.total.has_value());
  EXPECT_EQ(t.total->cpu, "cpu-total");
  EXPECT_DOUBLE_EQ(t.total->user, 2);
  EXPECT_DOUBLE_EQ(t.total->nice, 0.1);
  EXPECT_DOUBLE_EQ(t.total->system, 1);
  EXPECT_DOUBLE_EQ(t.total->idle, 10);
  EXPECT_DOUBLE_EQ(t.total->iowait, 0.5);
  EXPECT_DOUBLE_EQ(t.total->steal, 0.01);
  EXPECT_DOUBLE_EQ(t.total->Total(), 13.71);
  ASSERT_EQ(t.per_cpu.size(), 2u);
  EXPECT_EQ(t.per_cpu[0].cpu, "cpu0");
  EXPECT_EQ(t.per_cpu[1].cpu, "cpu1");
  // The softirq of cpu1 is its seventh field, 3 ticks; its missing eighth field leaves steal at 0.
  EXPECT_DOUBLE_EQ(t.per_cpu[1].softirq, 0.03);
  EXPECT_DOUBLE_EQ(t.per_cpu[1].steal, 0);
}

TEST(ProcParseTest, GuestTimeIsCountedOnceInTheTotal) {
  // user 300 holds guest 100, nice 40 holds guest_nice 10.
  const char* text =
      "cpu  300 40 100 1000 0 0 0 0 100 10\n"
      "cpu0 50 0 0 100 0 0 0 0 80 0\n";  // more guest than user: no negative time
  StatTimes t = ParseStat(text, 100);
  ASSERT_TRUE(t.total.has_value());
  // User 300 less guest 100 is 200 ticks, 2 seconds; nice 40 less guest_nice 10 is 30 ticks.
  EXPECT_DOUBLE_EQ(t.total->user, 2);
  EXPECT_DOUBLE_EQ(t.total->nice, 0.3);
  EXPECT_DOUBLE_EQ(t.total->guest, 1);
  EXPECT_DOUBLE_EQ(t.total->guest_nice, 0.1);
  EXPECT_DOUBLE_EQ(t.total->Total(), 14.4);  // 300 + 40 + 100 + 1000 ticks
  ASSERT_EQ(t.per_cpu.size(), 1u);
  EXPECT_DOUBLE_EQ(t.per_cpu[0].user, 0);
  // The user time of cpu0 drops to 0, leaving idle 100 plus guest 80, 180 ticks.
  EXPECT_DOUBLE_EQ(t.per_cpu[0].Total(), 1.8);
}

TEST(ProcParseTest, MeminfoGivesMemoryAndSwap) {
  const char* text =
      "MemTotal:       16000 kB\n"
      "MemFree:         2000 kB\n"
      "MemAvailable:    9000 kB\n"
      "Buffers:         1000 kB\n"
      "Cached:          5000 kB\n"
      "SwapTotal:       4000 kB\n"
      "SwapFree:        3000 kB\n"
      "Committed_AS:   12000 kB\n"
      "HugePages_Total:    0\n";
  auto fields = ParseMeminfo(text);
  // Without a "kB" unit the value is not scaled.
  EXPECT_EQ(fields.at("HugePages_Total"), 0u);
  VirtualMemory m = MemoryFromMeminfo(fields);
  EXPECT_EQ(m.total, 16000u * 1024);
  EXPECT_EQ(m.available, 9000u * 1024);
  EXPECT_EQ(m.cached, 5000u * 1024);
  EXPECT_EQ(m.used, 8000u * 1024);  // total less free, buffers and cache
  EXPECT_DOUBLE_EQ(m.used_percent, 50);
  auto swap = SwapFromMeminfo(fields);
  ASSERT_TRUE(swap.has_value());
  EXPECT_EQ(swap->total, 4000u * 1024);
  EXPECT_EQ(swap->used, 1000u * 1024);

  // Without MemAvailable, available is free + buffers + cache; no swap lines, no swap.
  auto old = ParseMeminfo("MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 5 kB\nCached: 20 kB\n");
  // 10 + 5 + 20 kB of free, buffers and cache.
  EXPECT_EQ(MemoryFromMeminfo(old).available, 35u * 1024);
  EXPECT_FALSE(SwapFromMeminfo(old).has_value());
  // An empty map has total 0, so the percentage is 0 rather than a division by zero.
  EXPECT_DOUBLE_EQ(MemoryFromMeminfo({}).used_percent, 0);
}

TEST(ProcParseTest, LoadAverage) {
  EXPECT_DOUBLE_EQ(*ParseLoadAvg1("0.52 0.58 0.59 1/389 12345\n"), 0.52);
  EXPECT_FALSE(ParseLoadAvg1("").has_value());
  // A first field that is not a number gives none.
  EXPECT_FALSE(ParseLoadAvg1("x 1 2").has_value());
}

TEST(ProcParseTest, ProcessStatIsReadFromTheLastParenthesis) {
  // A command name may hold blanks and parentheses of its own.
  const char* text =
      "4242 (my (odd) name) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 7 0 "
      "123456 10000000 2048 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  // After the last ")", field 14 is 250, field 15 is 50, field 20 is 7, field 22 is 123456 and
  // field 24 is 2048.
  auto st = ParseProcessStat(text);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->comm, "my (odd) name");
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->utime_ticks, 250u);
  EXPECT_EQ(st->stime_ticks, 50u);
  EXPECT_EQ(st->num_threads, 7);
  EXPECT_EQ(st->starttime_ticks, 123456u);
  EXPECT_EQ(st->rss_pages, 2048);

  // An ended process that its parent has not collected yet.
  auto zombie = ParseProcessStat(
      "4243 (sh) Z 1 4243 4243 0 -1 4227084 100 0 0 0 3 1 0 0 20 0 1 0 "
      "123999 0 0 18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n");
  ASSERT_TRUE(zombie.has_value());
  EXPECT_EQ(zombie->state, 'Z');
  EXPECT_EQ(zombie->starttime_ticks, 123999u);

  // Only four fields follow the name, fewer than the 22 needed.
  EXPECT_FALSE(ParseProcessStat("4242 (cut short) S 1 2 3").has_value());
  EXPECT_FALSE(ParseProcessStat("no parentheses at all").has_value());
  EXPECT_FALSE(ParseProcessStat("").has_value());
}

TEST(ProcParseTest, BootTimeUidAndCommandLine) {
  EXPECT_EQ(ParseBootTime("cpu 1 2 3\nbtime 1765000000\nprocesses 9\n"), 1765000000u);
  // Without a btime line there is no boot time, and without a "Uid:" line no user id.
  EXPECT_FALSE(ParseBootTime("cpu 1 2 3\n").has_value());
  EXPECT_EQ(ParseStatusUid("Name:\tsh\nUid:\t1000\t1000\t1000\t1000\nGid:\t5\n"), 1000u);
  EXPECT_FALSE(ParseStatusUid("Name:\tsh\n").has_value());

  using V = std::vector<std::string>;
  // The 16 bytes hold an empty argument between two NULs and end with a NUL that adds none.
  EXPECT_EQ(ParseCmdline(std::string("/bin/sh\0-c\0\0x y\0", 16)), (V{"/bin/sh", "-c", "", "x y"}));
  EXPECT_EQ(ParseCmdline(std::string("kept-without-nul")), (V{"kept-without-nul"}));
  EXPECT_TRUE(ParseCmdline("").empty());
}

TEST(ProcParseTest, CommandNameCutAtFifteenBytesIsCompleted) {
  EXPECT_EQ(CompleteComm("tavrune-agent-a", "/opt/t/tavrune-agent-app"), "tavrune-agent-app");
  EXPECT_EQ(CompleteComm("tavrune-agent-a", "tavrune-agent-app"), "tavrune-agent-app");
  // Only a 15-byte name is a cut one, and only a matching program completes it.
  EXPECT_EQ(CompleteComm("sh", "/bin/bash"), "sh");
  // A 15-byte name with an empty argv0 stays as it is.
  EXPECT_EQ(CompleteComm("kworker/0:1-eve", ""), "kworker/0:1-eve");
  EXPECT_EQ(CompleteComm("tavrune-agent-a", "/usr/bin/python3"), "tavrune-agent-a");
}

}  // namespace
}  // namespace tavrune::platform::proc
