// What reaches the host through the plug-in's own callbacks: the defaults
// for missing callbacks and streams, the tags written into an event stream,
// the memory reader's window over the host's buffer, and addresses offered
// to the host before they are printed.
#include "host.h"

using namespace tovix_test;

namespace {

using bytes = std::vector<unsigned char>;
using lines = std::vector<std::string>;

// Makes the recorder the one that callbacks called with a null stream
// record into, for the life of the object.
struct current_recorder {
  explicit current_recorder(recorder& r) { recorder::current() = &r; }
  ~current_recorder() { recorder::current() = nullptr; }
};

// A call near address 0x1000, then nop, then a third instruction outside the
// buffer: an address, two close events (one of a call), a failure.
const bytes call_nop = {0xe8, 0x00, 0x00, 0x00, 0x00, 0x90};
constexpr uintptr_t kAt = 0x1000;
constexpr uintptr_t kEnd = kAt + 7;
const char kCallNopText[] =
    "call   0x0000000000001005\n"
    "nop\n"
    "Address 0x0000000000001006 is out of bounds.\n";

const lines kCallNopEvents =
    opened({"insn S+0", "addr/ S+5", "/insn type='jsr' S+5", "insn S+5",
            "/insn S+6", "insn S+6", "/insns S+6"});

void* decode_call_nop(event_fn on_event, void* event_sink, print_fn on_print,
                      void* print_sink, const char* options = nullptr) {
  return lib().decode_virtual(kAt, kEnd, call_nop.data(), call_nop.size(),
                              on_event, event_sink, on_print, print_sink,
                              options, 1);
}

// ---------------------------------------------------------------------------
// Missing callbacks and streams

TEST(Defaults, NoCallbacksNoStreamsPrintsToStandardOutput) {
  captured_fd out(1);
  void* stop = decode_call_nop(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(out.text(), kCallNopText);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stop), kAt + 6);
}

TEST(Defaults, PrintingCallbackWithNullStreamGetsNull) {
  recorder r;
  current_recorder with(r);
  captured_fd out(1);
  captured_fd err(2);  // the help's option list
  void* stop = decode_call_nop(recorder::on_event, &r, recorder::on_print,
                               nullptr, "help");
  // A complaint too.
  lib().decode_virtual(kAt, kEnd, call_nop.data(), call_nop.size(),
                       recorder::on_event, &r, recorder::on_print, nullptr,
                       "mach=plugin", 1);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stop), kAt + 6);
  int prints = 0;
  for (const entry& e : r.log) {
    if (e.kind == entry::print) {
      ++prints;
      EXPECT_EQ(e.stream, nullptr) << e.text;
    } else {
      EXPECT_EQ(e.stream, &r) << e.text;
    }
  }
  EXPECT_GT(prints, 0);
  std::string text = r.printed();
  EXPECT_NE(text.find(kCallNopText), std::string::npos) << text;
  EXPECT_NE(text.find("tovix: bad mach=plugin\n"), std::string::npos) << text;
}

TEST(Defaults, PrintingStreamWithoutCallbackIsWrittenWithFprintf) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  recorder r;
  captured_fd out(1);
  void* stop = decode_call_nop(recorder::on_event, &r, nullptr, f);
  EXPECT_EQ(file_text(f), kCallNopText);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stop), kAt + 6);
  EXPECT_EQ(described_events(r, kAt), kCallNopEvents);
  fclose(f);
}

TEST(Defaults, EventCallbackWithNullStreamGetsNull) {
  recorder r;
  r.addr_answer = &r;  // handled: the call target is not printed
  current_recorder with(r);
  void* stop =
      decode_call_nop(recorder::on_event, nullptr, recorder::on_print, &r);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stop), kAt + 6);
  EXPECT_EQ(described_events(r, kAt), kCallNopEvents);
  for (const entry& e : r.log) {
    EXPECT_EQ(e.stream, e.kind == entry::event ? nullptr : &r) << e.text;
  }
  EXPECT_EQ(r.printed(),
            "call   \nnop\nAddress 0x0000000000001006 is out of bounds.\n");
}

const char kTags[] =
    "<dis:insns>"
    "<dis:mach name='i386:x86-64'>"
    "<dis:format bytes-per-line='0x7'/>"
    "<dis:insn>"
    "<dis:addr/>"
    "<dis:insn_done type='jsr'/></dis:insn>"
    "<dis:insn>"
    "</dis:insn>"
    "<dis:insn>"
    "</dis:insns>";

TEST(Defaults, EventStreamWithoutCallbackGetsTags) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  recorder r;
  void* stop = decode_call_nop(nullptr, f, recorder::on_print, &r);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stop), kAt + 6);
  EXPECT_EQ(file_text(f), kTags);
  // The renderer declines every address, so it is printed.
  EXPECT_EQ(r.printed(), kCallNopText);
  fclose(f);
}

TEST(Defaults, OneStreamForEventsAndTextInterleavesThem) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  void* stop = decode_call_nop(nullptr, f, nullptr, f);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stop), kAt + 6);
  EXPECT_EQ(file_text(f),
            "<dis:insns>"
            "<dis:mach name='i386:x86-64'>"
            "<dis:format bytes-per-line='0x7'/>"
            "<dis:insn>call   <dis:addr/>0x0000000000001005"
            "<dis:insn_done type='jsr'/></dis:insn>\n"
            "<dis:insn>nop</dis:insn>\n"
            "<dis:insn>Address 0x0000000000001006 is out of bounds.\n"
            "</dis:insns>");
  fclose(f);
}

// ---------------------------------------------------------------------------
// The memory reader's window, through real decoding

struct window_case {
  const char* name;
  bytes code;  // the range's bytes; the buffer holds the first `buffer`
  long range;  // end minus start
  size_t buffer;
  const char* text;
  lines events;
  long result;  // relative to the start
};

constexpr uintptr_t kWindowStart = 0x7000;

// clang-format off
const window_case window_cases[] = {
    // name, code, range, buffer, text, events, result
    // The mov's last read ends exactly at the buffer's end.
    {"LastReadEndsAtTheBufferEnd", {0x90, 0x48, 0x89, 0xe5}, 4, 4,
     "nop\nmov    %rsp,%rbp\n",
     opened({"insn S+0", "/insn S+1", "insn S+1", "/insn S+4"}), 4},
    // The buffer ends inside the mov: its REX prefix stands alone, then the
    // opcode without its ModRM byte, then nothing is left to read.
    {"BufferEndsInsideTheLastInstruction", {0x90, 0x48, 0x89, 0xe5}, 4, 3,
     "nop\nrex.W\n.byte 0x89\nAddress 0x0000000000007003 is out of bounds.\n",
     opened({"insn S+0", "/insn S+1", "insn S+1", "/insn S+2",
             "insn S+2", "/insn S+3", "insn S+3", "/insns S+3"}), 3},
    // The immediate is asked for in one piece that runs past the buffer's
    // end: refused whole, so the opcode stands alone.
    {"BufferEndsInsideAnImmediate", {0xb8, 0x00, 0x10, 0x00, 0x00}, 3, 3,
     ".byte 0xb8\nadd    %dl,(%rax)\n",
     opened({"insn S+0", "/insn S+1", "insn S+1", "/insn S+3"}), 3},
    {"BufferEndsBehindAPrefix", {0x66, 0x90}, 2, 1,
     "data16\nAddress 0x0000000000007001 is out of bounds.\n",
     opened({"insn S+0", "/insn S+1", "insn S+1", "/insns S+1"}), 1},
    // Bytes past the end address are served while the buffer holds them.
    {"BufferPastTheEndAddress", {0x90, 0x48, 0x89, 0xe5}, 2, 4,
     "nop\nmov    %rsp,%rbp\n",
     opened({"insn S+0", "/insn S+1", "insn S+1", "/insn S+4"}), 4},
    {"EmptyBuffer", {0x90}, 1, 0,
     "Address 0x0000000000007000 is out of bounds.\n",
     opened({"insn S+0", "/insns S+0"}), 0},
};
// clang-format on

void PrintTo(const window_case& c, std::ostream* os) { *os << c.name; }

enum class placement { against_upper_guard, against_lower_guard };

class ReadWindow
    : public testing::TestWithParam<std::tuple<window_case, placement>> {};

TEST_P(ReadWindow, ServesOnlyTheHostsBuffer) {
  const window_case& c = std::get<0>(GetParam());
  guarded_page page;
  const unsigned char* buffer =
      std::get<1>(GetParam()) == placement::against_upper_guard
          ? page.at_end(c.code.data(), c.buffer)
          : page.at_start(c.code.data(), c.buffer);
  recorder r;
  void* stop = lib().decode_virtual(
      kWindowStart, kWindowStart + static_cast<uintptr_t>(c.range), buffer,
      c.buffer, recorder::on_event, &r, recorder::on_print, &r, nullptr, 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stop),
            kWindowStart + static_cast<uintptr_t>(c.result));
  EXPECT_EQ(r.printed(), c.text);
  EXPECT_EQ(described_events(r, kWindowStart), c.events);
  for (const entry& e : r.log) {
    if (e.kind == entry::print &&
        e.text.find("out of bounds") != std::string::npos) {
      EXPECT_EQ(e.format, "Address 0x%s is out of bounds.\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadWindow,
    testing::Combine(testing::ValuesIn(window_cases),
                     testing::Values(placement::against_upper_guard,
                                     placement::against_lower_guard)),
    [](const testing::TestParamInfo<ReadWindow::ParamType>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == placement::against_upper_guard
                  ? "_UpperGuard"
                  : "_LowerGuard");
    });

// ---------------------------------------------------------------------------
// Addresses offered to the host

struct address_case {
  const char* name;
  const char* options;
  bytes code;
  bool handled;                    // what the host answers to "addr/"
  const char* text;                // "{addr/}" where the event came
  std::vector<uintptr_t> offered;  // the events' arguments
};

constexpr uintptr_t kCodeAt = 0x1000;

// clang-format off
const address_case address_cases[] = {
    // name, options, code, handled, text, offered
    {"CallTargetDeclined", nullptr, {0xe8, 0x10, 0x00, 0x00, 0x00}, false,
     "call   {addr/}0x0000000000001015", {0x1015}},
    {"CallTargetHandled", nullptr, {0xe8, 0x10, 0x00, 0x00, 0x00}, true,
     "call   {addr/}", {0x1015}},
    {"JumpTargetDeclined", nullptr, {0xeb, 0xfe}, false,
     "jmp    {addr/}0x0000000000001000", {0x1000}},
    {"JumpTargetHandled", nullptr, {0xeb, 0xfe}, true,
     "jmp    {addr/}", {0x1000}},
    {"RipRelativeDeclined", nullptr, {0x48, 0x8b, 0x05, 0x10, 0x00, 0x00, 0x00},
     false, "mov    0x10(%rip),%rax        # {addr/}0x0000000000001017",
     {0x1017}},
    {"RipRelativeHandled", nullptr, {0x48, 0x8b, 0x05, 0x10, 0x00, 0x00, 0x00},
     true, "mov    0x10(%rip),%rax        # {addr/}", {0x1017}},
    // In 32-bit mode the target wraps below 4 GiB and still gets 16 digits.
    {"CallTargetDeclinedIn32BitMode", "mach=i386",
     {0xe8, 0x00, 0xe0, 0xff, 0xff}, false,
     "call   {addr/}0x00000000fffff005", {0xfffff005}},
    {"CallTargetHandledIn32BitMode", "mach=i386",
     {0xe8, 0x00, 0xe0, 0xff, 0xff}, true,
     "call   {addr/}", {0xfffff005}},
    // Absolute addresses and immediates are plain numbers.
    {"AbsoluteAddressIn32BitMode", "mach=i386",
     {0x8b, 0x05, 0x10, 0x00, 0x00, 0x00}, false, "mov    0x10,%eax", {}},
    {"Immediate", nullptr, {0xb8, 0x00, 0x10, 0x00, 0x00}, false,
     "mov    $0x1000,%eax", {}},
};
// clang-format on

void PrintTo(const address_case& c, std::ostream* os) { *os << c.name; }

class OfferedAddress : public testing::TestWithParam<address_case> {};

TEST_P(OfferedAddress, PrintedOnlyWhenTheHostDeclines) {
  const address_case& c = GetParam();
  recorder r;
  if (c.handled) r.addr_answer = &r;
  uintptr_t stop = decode_recorded(r, c.code, kCodeAt, c.options);
  EXPECT_EQ(stop, kCodeAt + c.code.size());

  std::string text;
  std::vector<uintptr_t> offered;
  bool after_addr = false;
  for (const entry& e : r.log) {
    if (e.kind == entry::event) {
      after_addr = e.text == "addr/";
      if (!after_addr) continue;
      text += "{addr/}";
      offered.push_back(e.arg);
    } else {
      text += e.text;
      if (after_addr) {
        EXPECT_EQ(e.format, "0x%s");
      }
      after_addr = false;
    }
  }
  EXPECT_EQ(text, c.text);
  EXPECT_EQ(offered, c.offered);
}

INSTANTIATE_TEST_SUITE_P(Cases, OfferedAddress,
                         testing::ValuesIn(address_cases),
                         [](const testing::TestParamInfo<address_case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
