// The decoder's silent first call, as a host sees it: the format event is
// there before anything is decoded, nothing of the dry run reaches the host,
// and the real calls decode the host's bytes.
#include "host.h"

using namespace tovix_test;

namespace {

std::string hex16(uintptr_t value) {
  char text[20];
  snprintf(text, sizeof text, "%016jx", static_cast<uintmax_t>(value));
  return text;
}

struct empty_case {
  const char* name;
  uintptr_t start;
  uintptr_t end;
  size_t length;  // readable bytes of the buffer
};

std::ostream& operator<<(std::ostream& out, const empty_case& c) {
  return out << c.name;
}

class NothingToDecode : public ::testing::TestWithParam<empty_case> {};

// With no byte to read, or none to decode, the format event still carries
// the decoder's 7 and the dry run reads nothing of the buffer, which ends
// where its readable bytes do (a read past them fails the sanitizer build).
TEST_P(NothingToDecode, FormatEventStillCarriesSeven) {
  const empty_case& c = GetParam();
  std::vector<unsigned char> bytes(c.length + 1, 0x90);
  // A buffer that ends exactly where its readable bytes do.
  const unsigned char* buffer = bytes.data() + 1;
  recorder r;
  uintptr_t stop = reinterpret_cast<uintptr_t>(lib().decode_virtual(
      c.start, c.end, buffer, c.length, recorder::on_event, &r,
      recorder::on_print, &r, nullptr, 0));
  EXPECT_EQ(stop, c.start);

  std::vector<entry> events = r.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].text, "insns");
  EXPECT_EQ(events[1].text, "mach name='%s'");
  EXPECT_EQ(events[2].text, "format bytes-per-line='%p'/");
  EXPECT_EQ(events[2].arg, 7u);
  if (c.start < c.end) {
    // Only the real call complains, about the range's first byte.
    EXPECT_EQ(r.printed(),
              "Address 0x" + hex16(c.start) + " is out of bounds.\n");
    EXPECT_EQ(events.size(), 5u);
  } else {
    EXPECT_EQ(r.printed(), "");
    EXPECT_EQ(events.size(), 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, NothingToDecode,
    ::testing::Values(empty_case{"EmptyRange", 0x401000, 0x401000, 4},
                      empty_case{"StartPastEnd", 0x401010, 0x401000, 4},
                      empty_case{"EmptyBufferAndRange", 0x401000, 0x401000, 0},
                      empty_case{"EmptyBufferUnderARange", 0x401000, 0x401004,
                                 0},
                      empty_case{"EmptyBufferAtZero", 0, 4, 0}),
    [](const ::testing::TestParamInfo<empty_case>& info) {
      return std::string(info.param.name);
    });

class AfterTheOptions : public ::testing::TestWithParam<const char*> {};

// Between the option phase (and the help it may print) and "insns" the
// host hears nothing: the dry run prints no text and offers no address.
TEST_P(AfterTheOptions, NothingReachesTheHostBeforeInsns) {
  const char* options = GetParam();
  recorder r;
  captured_fd err(2);  // the decoder's own option list goes there
  // At address 0, where the dry run decodes too.
  decode_recorded(r, {0xe8, 0, 0, 0, 0}, 0, options);
  err.text();

  size_t first_event = 0;
  while (first_event < r.log.size() && r.log[first_event].kind != entry::event)
    ++first_event;
  ASSERT_LT(first_event, r.log.size());
  EXPECT_EQ(r.log[first_event].text, "insns");
  const bool asked_for_help =
      options != nullptr &&
      (std::string(",") + options + ",").find(",help,") != std::string::npos;
  if (asked_for_help) {
    ASSERT_GT(first_event, 0u);
    EXPECT_EQ(r.log[0].text, "tovix output options:\n");
    EXPECT_EQ(r.log[first_event - 1].text,
              "  help          print this message\n");
  } else {
    EXPECT_EQ(first_event, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Options, AfterTheOptions,
                         ::testing::Values(nullptr, "", "intel", "help",
                                           "mach=i386,help,intel"));

// A range far from 0: the dry run's address 0 shows up nowhere, and the
// addresses offered are the real instructions' targets.
TEST(DryRun, LeavesNoTraceOfAddressZero) {
  const uintptr_t s = 0x7ffff0001000;
  recorder r;
  std::vector<unsigned char> code = {
      0xe8, 0, 0, 0, 0,              // call  s+5
      0x74, 0x00,                    // je    s+7
      0xeb, 0xfe,                    // jmp   s+7
      0x48, 0x8d, 0x05, 0, 0, 0, 0,  // lea   0x0(%rip),%rax  # s+16
      0x90};                         // nop
  EXPECT_EQ(decode_recorded(r, code, s, nullptr), s + code.size());
  std::vector<uintptr_t> offered;
  for (const entry& e : r.events()) {
    EXPECT_NE(e.arg, 0u) << e.text;
    if (e.text == "addr/") offered.push_back(e.arg);
  }
  EXPECT_EQ(offered, (std::vector<uintptr_t>{s + 5, s + 7, s + 7, s + 16}));
  EXPECT_EQ(r.printed().find(hex16(0)), std::string::npos) << r.printed();
}

class FirstRead : public ::testing::TestWithParam<uintptr_t> {};

// The first real call reads the host's bytes, also at address 0 where the
// dry run read its zeros.
TEST_P(FirstRead, GoesThroughTheHostsBuffer) {
  const uintptr_t start = GetParam();
  recorder r;
  EXPECT_EQ(decode_recorded(r, {0xb8, 0x78, 0x56, 0x34, 0x12}, start, ""),
            start + 5);
  EXPECT_EQ(r.printed(), "mov    $0x12345678,%eax");
}

INSTANTIATE_TEST_SUITE_P(Starts, FirstRead,
                         ::testing::Values(uintptr_t{0}, uintptr_t{0x401000},
                                           uintptr_t{0x7ffff0001000}));

struct choice_case {
  const char* name;
  const char* word;
  std::vector<unsigned char> code;
  const char* with_word;  // the code's text, one line per instruction
  const char* without;
};

std::ostream& operator<<(std::ostream& out, const choice_case& c) {
  return out << c.name;
}

class OptionChoice : public ::testing::TestWithParam<choice_case> {};

// The installed decoder takes its instruction-set and mnemonic choices
// from each call's options alone: a word given to one call, even one that
// decoded nothing but the dry run, is gone in the next call.
TEST_P(OptionChoice, DoesNotCarryOverToTheNextCall) {
  const choice_case& c = GetParam();
  auto text = [&c](const char* options, uintptr_t end) {
    recorder r;
    lib().decode_virtual(0x401000, end, c.code.data(), c.code.size(),
                         recorder::on_event, &r, recorder::on_print, &r,
                         options, 1);
    return r.printed();
  };
  const uintptr_t end = 0x401000 + c.code.size();
  TOVIX_IN_FRESH_PROCESS({
    EXPECT_EQ(text(c.word, 0x401000), "");
    EXPECT_EQ(text(nullptr, end), c.without);
    EXPECT_EQ(text("", end), c.without);
    EXPECT_EQ(text(c.word, end), c.with_word);
    EXPECT_EQ(text("x86-64", end), c.without);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Words, OptionChoice,
    ::testing::Values(
        choice_case{"IntelMnemonic", "intel-mnemonic", {0xdc, 0xe1},
                    "fsubr  st(1),st\n", "fsub   %st,%st(1)\n"},
        choice_case{"Intel64", "intel64", {0x66, 0xe8, 0, 0, 0, 0},
                    "data16 call 0x0000000000401006\n",
                    "callw  0x0000000000001004\nadd    %al,(%rax)\n"},
        choice_case{"Amd64", "amd64", {0x0f, 0x34}, "(bad)\n", "sysenter\n"}),
    [](const ::testing::TestParamInfo<choice_case>& info) {
      return std::string(info.param.name);
    });

}  // namespace
