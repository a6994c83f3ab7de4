// The frame of a call as a host sees it: the events of both entry points,
// their results, line breaks, architecture selection, the exported data,
// and calls that follow one another.
#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <regex>

#include "host.h"

using namespace tovix_test;

namespace {

using bytes = std::vector<unsigned char>;
using lines = std::vector<std::string>;

constexpr uintptr_t kStart = 0x401000;

lines failed_without_decoder(const char* printable_name) {
  return {"insns S+0", std::string("mach name='%s' ") + printable_name,
          "/insns S+0"};
}

bool is_close_event(const entry& e) {
  return e.kind == entry::event && e.text.compare(0, 5, "/insn") == 0 &&
         e.text != "/insns";
}

int close_events(const recorder& r) {
  int n = 0;
  for (const entry& e : r.log) n += is_close_event(e) ? 1 : 0;
  return n;
}

// Line breaks that follow a close event (a complaint has its own "\n").
int line_breaks_after_instructions(const recorder& r) {
  int n = 0;
  for (size_t i = 1; i < r.log.size(); ++i)
    if (r.log[i].kind == entry::print && r.log[i].format == "\n" &&
        is_close_event(r.log[i - 1]))
      ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Event sequences and results of both entry points

struct sequence_case {
  const char* name;
  bytes code;     // the bytes at the range's start
  long range;     // end minus start; negative: end below start
  size_t buffer;  // buffer length for decode_instructions_virtual
  const char* options;
  lines events;
  const char* text;  // all printed text; null: a complaint, not looked at
  long result;       // relative to the start
  bool in_place;     // also run through decode_instructions
};

// clang-format off
const sequence_case sequence_cases[] = {
    // name, code, range, buffer, options, events, text, result, in place
    {"TwoInstructionsToTheEnd", {0x48, 0x89, 0xe5, 0xc3}, 4, 4, nullptr,
     opened({"insn S+0", "/insn S+3", "insn S+3", "/insn S+4"}),
     "mov    %rsp,%rbp" "ret", 4, true},
    {"SecondDecoderCallFails", {0x48, 0x89, 0xe5, 0xc3}, 4, 3, nullptr,
     opened({"insn S+0", "/insn S+3", "insn S+3", "/insns S+3"}),
     "mov    %rsp,%rbp" "Address 0x0000000000401003 is out of bounds.\n",
     3, false},
    {"NoDecoderBound", {0x48, 0x89, 0xe5, 0xc3}, 4, 4, "mach=x86-64",
     failed_without_decoder("unknown"), nullptr, 0, true},
    {"EmptyRange", {0x48, 0x89, 0xe5, 0xc3}, 0, 4, nullptr,
     opened({}), "", 0, true},
    {"EmptyRangeWithoutDecoder", {0x90}, 0, 1, "mach=plugin",
     failed_without_decoder("unknown"), nullptr, 0, true},
    {"EndBelowStart", {0x48, 0x89, 0xe5, 0xc3}, -16, 4, "",
     opened({}), "", 0, true},
    // The end cuts the mov: its first byte, a REX prefix, stands alone.
    {"EndCutsAnInstruction", {0x90, 0x48, 0x89, 0xe5}, 2, 2, nullptr,
     opened({"insn S+0", "/insn S+1", "insn S+1", "/insn S+2"}),
     "nop" "rex.W", 2, true},
};
// clang-format on

void PrintTo(const sequence_case& c, std::ostream* os) { *os << c.name; }

class EventSequence : public testing::TestWithParam<sequence_case> {};

TEST_P(EventSequence, DecodeInstructionsVirtual) {
  const sequence_case& c = GetParam();
  recorder r;
  std::optional<captured_fd> quiet;  // a complaint's option list: stderr
  if (c.text == nullptr) quiet.emplace(2);
  void* stop = lib().decode_virtual(
      kStart, kStart + static_cast<uintptr_t>(c.range), c.code.data(), c.buffer,
      recorder::on_event, &r, recorder::on_print, &r, c.options, 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stop),
            kStart + static_cast<uintptr_t>(c.result));
  EXPECT_EQ(described_events(r, kStart), c.events);
  if (c.text != nullptr) {
    EXPECT_EQ(r.printed(), c.text);
  }
}

// The cases that need no buffer shorter than the range.
std::vector<sequence_case> in_place_cases() {
  std::vector<sequence_case> out;
  for (const sequence_case& c : sequence_cases)
    if (c.in_place) out.push_back(c);
  return out;
}

std::string case_name(const testing::TestParamInfo<sequence_case>& info) {
  return info.param.name;
}

class EventSequenceInPlace : public testing::TestWithParam<sequence_case> {};

TEST_P(EventSequenceInPlace, DecodeInstructions) {
  const sequence_case& c = GetParam();
  bytes memory = c.code;
  unsigned char* start = memory.data();
  uintptr_t start_va = reinterpret_cast<uintptr_t>(start);
  void* end =
      reinterpret_cast<void*>(start_va + static_cast<uintptr_t>(c.range));
  recorder r;
  std::optional<captured_fd> quiet;
  if (c.text == nullptr) quiet.emplace(2);
  void* stop = lib().decode(start, end, recorder::on_event, &r,
                            recorder::on_print, &r, c.options);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stop),
            start_va + static_cast<uintptr_t>(c.result));
  EXPECT_EQ(described_events(r, start_va), c.events);
  if (c.text != nullptr) {
    EXPECT_EQ(r.printed(), c.text);
  }
  EXPECT_EQ(line_breaks_after_instructions(r), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, EventSequence,
                         testing::ValuesIn(sequence_cases), case_name);
INSTANTIATE_TEST_SUITE_P(Cases, EventSequenceInPlace,
                         testing::ValuesIn(in_place_cases()), case_name);

// An instruction that ends at the top of the address space has passed any
// end address: decoding stops there, although the address after it wraps
// to 0, instead of going on at address 0, outside the buffer.
TEST(TopOfAddressSpace, DecodingStopsWhereTheAddressWraps) {
  const uintptr_t start = UINTPTR_MAX - 1;
  const bytes code = {0x66, 0x90, 0x90};  // xchg %ax,%ax reaches 2^64
  recorder r;
  void* stop = lib().decode_virtual(start, UINTPTR_MAX, code.data(),
                                    code.size(), recorder::on_event, &r,
                                    recorder::on_print, &r, nullptr, 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stop), 0u);
  EXPECT_EQ(described_events(r, start), opened({"insn S+0", "/insn S+2"}));
  EXPECT_EQ(r.printed(), "xchg   %ax,%ax");
}

TEST(DecodeInstructions, NeverAsksForLineBreaks) {
  // call, jmp, ret: three instructions, three close events, no "\n".
  bytes memory = {0xe8, 0x00, 0x00, 0x00, 0x00, 0xeb, 0xfe, 0xc3};
  recorder r;
  void* stop =
      lib().decode(memory.data(), memory.data() + memory.size(),
                   recorder::on_event, &r, recorder::on_print, &r, nullptr);
  EXPECT_EQ(stop, memory.data() + memory.size());
  EXPECT_EQ(close_events(r), 3);
  EXPECT_EQ(line_breaks_after_instructions(r), 0);
}

// ---------------------------------------------------------------------------
// Line breaks

class LineBreakFlag : public testing::TestWithParam<int> {};

TEST_P(LineBreakFlag, OneAfterEachClosedInstructionNoneAfterAFailedOne) {
  const int flag = GetParam();
  // mov, ret, then a third instruction outside the buffer.
  bytes code = {0x48, 0x89, 0xe5, 0xc3};
  recorder r;
  void* stop = lib().decode_virtual(kStart, kStart + 5, code.data(),
                                    code.size(), recorder::on_event, &r,
                                    recorder::on_print, &r, nullptr, flag);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stop), kStart + 4);

  // Events by text, line breaks as "\n", other text left out.
  lines order;
  for (const entry& e : r.log) {
    if (e.kind == entry::event) {
      order.push_back(e.text);
    } else if (e.format == "\n") {
      EXPECT_EQ(e.text, "\n");
      EXPECT_EQ(e.stream, &r);
      order.push_back("\\n");
    }
  }
  lines expected = {"insns", "mach name='%s'", "format bytes-per-line='%p'/",
                    "insn", "/insn"};
  if (flag != 0) expected.push_back("\\n");
  expected.insert(expected.end(), {"insn", "/insn"});
  if (flag != 0) expected.push_back("\\n");
  expected.insert(expected.end(), {"insn", "/insns"});
  EXPECT_EQ(order, expected);
}

INSTANTIATE_TEST_SUITE_P(Values, LineBreakFlag,
                         testing::Values(1, -1, 256, INT_MIN, 0));

// ---------------------------------------------------------------------------
// Event callback results

// Records like the recorder but claims to have handled every event.
void* answer_everything(void* stream, const char* event, void* arg) {
  recorder::on_event(stream, event, arg);
  return reinterpret_cast<void*>(uintptr_t{1});
}

bool same_entry(const entry& a, const entry& b) {
  return a.kind == b.kind && a.text == b.text && a.format == b.format &&
         a.arg == b.arg;
}

testing::AssertionResult same_log(const std::vector<entry>& a,
                                  const std::vector<entry>& b) {
  if (a.size() != b.size())
    return testing::AssertionFailure()
           << a.size() << " entries against " << b.size();
  for (size_t i = 0; i < a.size(); ++i)
    if (!same_entry(a[i], b[i]))
      return testing::AssertionFailure()
             << "entry " << i << ": \"" << a[i].text << "\" against \""
             << b[i].text << "\"";
  return testing::AssertionSuccess();
}

TEST(EventResults, OnlyTheAnswerToAddrChangesAnything) {
  // call (prints its target), a RIP-relative mov (prints "# " and an
  // address), nop, then a failure so that "/insns" is answered too.
  bytes code = {0xe8, 0x00, 0x00, 0x00, 0x00,  //
                0x48, 0x8b, 0x05, 0x10, 0x00, 0x00, 0x00, 0x90};
  const uintptr_t end = kStart + code.size() + 1;

  recorder all;
  void* stop_all = lib().decode_virtual(kStart, end, code.data(), code.size(),
                                        answer_everything, &all,
                                        recorder::on_print, &all, nullptr, 1);
  recorder addr_only;
  addr_only.addr_answer = reinterpret_cast<void*>(uintptr_t{1});
  void* stop_addr = lib().decode_virtual(
      kStart, end, code.data(), code.size(), recorder::on_event, &addr_only,
      recorder::on_print, &addr_only, nullptr, 1);
  recorder declined;
  void* stop_declined = lib().decode_virtual(
      kStart, end, code.data(), code.size(), recorder::on_event, &declined,
      recorder::on_print, &declined, nullptr, 1);

  EXPECT_EQ(stop_all, stop_addr);
  EXPECT_EQ(stop_all, stop_declined);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stop_all), kStart + code.size());
  EXPECT_TRUE(same_log(all.log, addr_only.log));

  // Declining "addr/" adds the two addresses in hexadecimal, nothing else.
  std::vector<entry> without_hex;
  int hex = 0;
  for (const entry& e : declined.log) {
    if (e.kind == entry::print && e.format == "0x%s") {
      ++hex;
      continue;
    }
    without_hex.push_back(e);
  }
  EXPECT_EQ(hex, 2);
  EXPECT_TRUE(same_log(without_hex, addr_only.log));
}

// ---------------------------------------------------------------------------
// Architecture selection

struct arch_case {
  const char* name;
  const char* options;
  const char* printable_name;
  const char* text;  // of 48 89 e5, with a line break after each instruction
};

const arch_case arch_cases[] = {
    {"NoOptionString", nullptr, "i386:x86-64", "mov    %rsp,%rbp\n"},
    {"EmptyOptionString", "", "i386:x86-64", "mov    %rsp,%rbp\n"},
    {"DefaultNamed", "mach=i386:x86-64", "i386:x86-64", "mov    %rsp,%rbp\n"},
    {"NameInCapitals", "mach=I386:X86-64", "i386:x86-64", "mov    %rsp,%rbp\n"},
    {"X64_32", "mach=i386:x64-32", "i386:x64-32", "mov    %rsp,%rbp\n"},
    {"I386", "mach=i386", "i386", "dec    %eax\nmov    %esp,%ebp\n"},
    {"I8086", "mach=i8086", "i8086", "dec    %ax\nmov    %sp,%bp\n"},
    // The build-time "att" comes before the caller's options.
    {"IntelMachineStaysAtt", "mach=i386:intel", "i386:intel",
     "dec    %eax\nmov    %esp,%ebp\n"},
    {"IntelMachineWithIntelOption", "mach=i386:intel,intel", "i386:intel",
     "dec    eax\nmov    ebp,esp\n"},
    // A decoder option switches the mode but not the architecture.
    {"DecoderOptionI386", "i386", "i386:x86-64",
     "dec    %eax\nmov    %esp,%ebp\n"},
};

void PrintTo(const arch_case& c, std::ostream* os) { *os << c.name; }

class ArchSelection : public testing::TestWithParam<arch_case> {};

TEST_P(ArchSelection, NamesTheArchitectureAndDecodesInItsMode) {
  const arch_case& c = GetParam();
  recorder r;
  uintptr_t stop = decode_recorded(r, {0x48, 0x89, 0xe5}, kStart, c.options, 1);
  EXPECT_EQ(stop, kStart + 3);
  lines events = described_events(r, kStart);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[1], std::string("mach name='%s' ") + c.printable_name);
  EXPECT_EQ(events[2], "format bytes-per-line='%p'/ 7");
  EXPECT_EQ(r.printed(), c.text);
}

INSTANTIATE_TEST_SUITE_P(Names, ArchSelection, testing::ValuesIn(arch_cases),
                         [](const testing::TestParamInfo<arch_case>& info) {
                           return std::string(info.param.name);
                         });

class UnknownArch : public testing::TestWithParam<const char*> {};

TEST_P(UnknownArch, FailsBeforeDecodingWithTheDefaultDescription) {
  const std::string options = std::string("mach=") + GetParam();
  recorder r;
  captured_fd quiet(2);
  uintptr_t stop =
      decode_recorded(r, {0x48, 0x89, 0xe5, 0xc3}, kStart, options.c_str(), 1);
  EXPECT_EQ(stop, kStart);
  EXPECT_EQ(described_events(r, kStart), failed_without_decoder("unknown"));
}

INSTANTIATE_TEST_SUITE_P(Names, UnknownArch,
                         testing::Values("x86-64", "amd64", "x86_64", "plugin",
                                         "l1om", "k1om", " i386", "i386 "));

// ---------------------------------------------------------------------------
// Exported data

TEST(Exports, ExactlyTheEntryPointsAndTheirData) {
  std::string command =
      std::string("nm -D --defined-only '") + TOVIX_LIBRARY_PATH + "'";
  FILE* nm = popen(command.c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::vector<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, nm) != nullptr) {
    char name[256];
    if (sscanf(line, "%*s %*s %255s", name) != 1) continue;
    // The address sanitizer adds its own markers beside exported data, and
    // clang's UBSan the type info of the function types it checks calls by.
    if (strncmp(name, "__odr_asan", 10) == 0) continue;
    if (strncmp(name, "_ZTIF", 5) == 0 || strncmp(name, "_ZTSF", 5) == 0)
      continue;
    names.push_back(name);
  }
  ASSERT_EQ(pclose(nm), 0);
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {
      "decode_func_address", "decode_func_virtual_address",
      "decode_instructions", "decode_instructions_virtual",
      "tovix_version_string"};
  EXPECT_EQ(names, expected);

  for (const char* internal :
       {"parse_caller_options", "print_help", "xml_event_callback",
        "null_event_callback", "tovix_read_memory_func",
        "tovix_print_address_func", "platform_options", "complained"})
    EXPECT_EQ(dlsym(lib().handle, internal), nullptr) << internal;
}

TEST(Exports, AddressWordsHoldTheEntryPoints) {
  plugin& p = lib();
  ASSERT_NE(p.decode_virtual, nullptr);
  ASSERT_NE(p.decode, nullptr);
  ASSERT_NE(p.virtual_address_word, nullptr);
  ASSERT_NE(p.address_word, nullptr);
  EXPECT_EQ(*p.virtual_address_word, p.decode_virtual);
  EXPECT_EQ(*p.address_word, p.decode);
}

// The release of the opcodes library the plug-in was linked with, from the
// file name it was loaded from (libopcodes-<release>-system.so).
std::string loaded_opcodes_release() {
  void* symbol = dlsym(lib().handle, "disassembler");
  Dl_info where;
  if (symbol == nullptr || dladdr(symbol, &where) == 0) return "";
  std::cmatch m;
  if (!std::regex_search(where.dli_fname, m,
                         std::regex("libopcodes-([0-9]+(\\.[0-9]+)*)")))
    return "";
  return m[1];
}

TEST(Exports, VersionStringNamesReleaseOptionsDateAndTime) {
  ASSERT_NE(lib().version, nullptr);
  const char* version = *lib().version;
  ASSERT_NE(version, nullptr);
  std::string release = loaded_opcodes_release();
  ASSERT_FALSE(release.empty());
  std::string escaped = std::regex_replace(release, std::regex("\\."), "\\.");
  std::regex form("built from binutils-" + escaped +
                  " with disassembler options \"att\""
                  " on [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}"
                  " at [0-2][0-9]:[0-5][0-9]:[0-5][0-9]");
  EXPECT_TRUE(std::regex_match(version, form)) << version;
}

// ---------------------------------------------------------------------------
// Calls in a row

struct first_call {
  const char* name;
  bytes code;
  long range;
  size_t buffer;
  const char* options;
  int newline;
  void* addr_answer;
  bool complains;
};

// clang-format off
const first_call first_calls[] = {
    // name, code, range, buffer, options, newline, addr answer, complains
    {"FailedDecoderCall", {0x90}, 2, 1, nullptr, 0, nullptr, false},
    {"EmptyBuffer", {0x90}, 1, 0, nullptr, 0, nullptr, false},
    {"NoDecoder", {0x90}, 1, 1, "mach=amd64", 0, nullptr, true},
    {"OtherArchitecture", {0x48, 0x89, 0xe5}, 3, 3, "mach=i8086", 0, nullptr,
     false},
    {"DecoderOptions", {0x48, 0x89, 0xe5}, 3, 3, "i386,intel,suffix", 0,
     nullptr, false},
    {"LineBreaks", {0x90, 0xc3}, 2, 2, nullptr, 1, nullptr, false},
    {"AddressesHandled", {0xe8, 0x00, 0x00, 0x00, 0x00}, 5, 5, nullptr, 0,
     reinterpret_cast<void*>(uintptr_t{1}), false},
    {"PastTheEnd", {0x90, 0x48, 0x89, 0xe5}, 2, 4, "", 0, nullptr, false},
};
// clang-format on

void PrintTo(const first_call& c, std::ostream* os) { *os << c.name; }

class CallsInARow : public testing::TestWithParam<first_call> {};

// call, RIP-relative mov, then the REX-prefixed mov that changes with mode.
recorder second_call(uintptr_t& stop) {
  recorder r;
  stop = decode_recorded(r,
                         {0xe8, 0x00, 0x00, 0x00, 0x00, 0x48, 0x8b, 0x05, 0x10,
                          0x00, 0x00, 0x00, 0x48, 0x89, 0xe5},
                         0x2000, "");
  return r;
}

TEST_P(CallsInARow, TheNextCallStartsFresh) {
  const first_call& c = GetParam();
  uintptr_t before_stop = 0;
  recorder before = second_call(before_stop);

  recorder first;
  first.addr_answer = c.addr_answer;
  std::optional<captured_fd> quiet;
  if (c.complains) quiet.emplace(2);
  lib().decode_virtual(kStart, kStart + static_cast<uintptr_t>(c.range),
                       c.code.data(), c.buffer, recorder::on_event, &first,
                       recorder::on_print, &first, c.options, c.newline);

  uintptr_t after_stop = 0;
  recorder after = second_call(after_stop);
  EXPECT_EQ(after_stop, 0x2000u + 15);
  EXPECT_EQ(after_stop, before_stop);
  EXPECT_TRUE(same_log(after.log, before.log));
  EXPECT_EQ(after.printed(),
            "call   0x0000000000002005"
            "mov    0x10(%rip),%rax        # 0x000000000000201c"
            "mov    %rsp,%rbp");
}

INSTANTIATE_TEST_SUITE_P(After, CallsInARow, testing::ValuesIn(first_calls),
                         [](const testing::TestParamInfo<first_call>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
