// The plug-in loads, exports its entry points and decodes one instruction.
#include "host.h"

using namespace tovix_test;

TEST(Smoke, DecodesOneInstructionThroughTheHostsCallbacks) {
  recorder r;
  uintptr_t stop = decode_recorded(r, {0x90}, 0x1000, nullptr);
  EXPECT_EQ(stop, 0x1001u);
  EXPECT_EQ(r.printed(), "nop");
  // No "/insns" closes the list, since only a failed call sends it; the format event is there
  // because the silent dry run has already set bytes_per_line.
  std::vector<std::string> expected = {"insns", "mach name='%s'",
                                       "format bytes-per-line='%p'/", "insn",
                                       "/insn"};
  EXPECT_EQ(r.event_texts(), expected);
}

TEST(Smoke, FreshProcessRuns) {
  // The one-byte ret (0xc3) moves the stop address from 0x2000 to 0x2001.
  TOVIX_IN_FRESH_PROCESS({
    recorder r;
    EXPECT_EQ(decode_recorded(r, {0xc3}, 0x2000, ""), 0x2001u);
  });
}
