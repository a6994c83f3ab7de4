// The complaint about a "mach=" name that has no decoder: one message line
// and the help, then a failed call that never touches the code buffer.
#include "host.h"

using namespace tovix_test;

namespace {

constexpr uintptr_t kStart = 0x7000;
constexpr uintptr_t kLength = 16;

// The complaint about `name` followed by the help.
std::vector<print_call> complaint_calls(const std::string& name) {
  return message_and_help("bad mach=%s", "bad mach=" + name);
}

// Calls decode_instructions_virtual over the inaccessible page.
uintptr_t call_over(recorder& r,
                    const std::string& options, int newline = 0,
                    uintptr_t start = kStart, uintptr_t end = kStart + kLength) {
  return reinterpret_cast<uintptr_t>(lib().decode_virtual(
      start, end, no_access_buffer(), kLength, recorder::on_event, &r,
      recorder::on_print, &r, options.c_str(), newline));
}

// Names the installed architecture table does not know, among them those
// of architectures that older tables had, and a known one with a blank.
const char* const kUnknownNames[] = {
    "x86-64", "amd64",      "x86_64",    "plugin",       "l1om",
    "k1om",   "l1om:intel", "i386:nacl", "x86-64:intel", "i386 ",
};

TEST(Complaint, UnknownNameDrawsTheComplaintAndAFailedCall) {
  for (const char* name : kUnknownNames) {
    for (int newline : {0, 1, -1}) {
      SCOPED_TRACE(std::string(name) + ", line breaks " +
                   std::to_string(newline));
      recorder r;
      captured_fd err(2);
      uintptr_t stop = call_over(r, std::string("mach=") + name, newline);
      EXPECT_EQ(stop, kStart);
      expect_failed_call(r, complaint_calls(name), kStart);
    }
  }
}

// The name is the argument of a constant format, so whatever it holds is
// printed as it stands.
TEST(Complaint, PerCentSignsInTheNameArePrintedLiterally) {
  for (const char* name : {"%s%n%x", "%n%n%n%n", "%%", "100%", "%p%p%p%p%p",
                           "%.99999999s", "%*d%s"}) {
    SCOPED_TRACE(name);
    recorder r;
    captured_fd err(2);
    EXPECT_EQ(call_over(r, std::string("mach=") + name), kStart);
    expect_failed_call(r, complaint_calls(name), kStart);
  }
}

TEST(Complaint, EveryCallComplainsAgain) {
  recorder r;
  captured_fd err(2);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(call_over(r, "mach=x86-64"), kStart);
  }
  std::vector<print_call> one = complaint_calls("x86-64");
  ASSERT_EQ(r.log.size(), 10 * (one.size() + 3));
  for (const entry& e : r.log) EXPECT_EQ(e.stream, &r);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    recorder single;
    single.log.assign(r.log.begin() + i * (one.size() + 3),
                      r.log.begin() + (i + 1) * (one.size() + 3));
    for (entry& e : single.log) e.stream = &single;  // checked above
    expect_failed_call(single, one, kStart);
  }
}

TEST(Complaint, HelpTokenPrintsTheHelpAloneFirst) {
  recorder r;
  captured_fd err(2);
  EXPECT_EQ(call_over(r, "help,mach=x86-64"), kStart);
  std::vector<print_call> expected = help_calls();
  for (const print_call& c : complaint_calls("x86-64")) expected.push_back(c);
  expect_failed_call(r, expected, kStart);
}

TEST(Complaint, EmptyRangeStillComplains) {
  const struct {
    uintptr_t start, end;
  } ranges[] = {{kStart, kStart}, {kStart + kLength, kStart}};
  for (const auto& range : ranges) {
    SCOPED_TRACE(range.end - range.start);
    recorder r;
    captured_fd err(2);
    EXPECT_EQ(call_over(r, "mach=x86-64", 1, range.start, range.end),
              range.start);
    expect_failed_call(r, complaint_calls("x86-64"), range.start);
  }
}

TEST(Complaint, DecodeInstructionsComplainsTheSame) {
  recorder r;
  captured_fd err(2);
  void* stop = lib().decode(no_access_buffer(), no_access_buffer() + kLength,
                            recorder::on_event, &r, recorder::on_print, &r,
                            "mach=x86-64");
  EXPECT_EQ(stop, static_cast<void*>(no_access_buffer()));
  expect_failed_call(r, complaint_calls("x86-64"),
                     reinterpret_cast<uintptr_t>(no_access_buffer()));
}

// With the defaults, the complaint and the whole help, the decoder's list
// included, land on standard output, the events as tags in the event
// stream.
TEST(Complaint, DefaultsPrintToStdoutAndTagTheEvents) {
  std::string help;
  {
    captured_fd out(1);
    lib().decode_virtual(kStart, kStart, no_access_buffer(), 0, nullptr, nullptr,
                         nullptr, nullptr, "help", 0);
    help = out.text();
  }
  ASSERT_NE(help.find("intel64"), std::string::npos);  // the decoder's list

  FILE* tags = tmpfile();
  ASSERT_NE(tags, nullptr);
  captured_fd err(2);
  captured_fd out(1);
  void* stop = lib().decode_virtual(kStart, kStart + kLength, no_access_buffer(),
                                    kLength, nullptr, tags, nullptr, nullptr,
                                    "mach=x86-64", 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stop), kStart);
  EXPECT_EQ(out.text(), "tovix: bad mach=x86-64\n" + help);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(file_text(tags),
            "<dis:insns><dis:mach name='unknown'></dis:insns>");
  fclose(tags);
}

// A complaint fails only its own call.
TEST(Complaint, LaterCallsDecodeNormally) {
  captured_fd err(2);
  {
    recorder r;
    call_over(r, "mach=amd64");
    ASSERT_EQ(prints_before_events(r).size(), complaint_calls("amd64").size());
  }
  const struct {
    const char* options;
    const char* mach;
    const char* text;
  } cases[] = {
      {nullptr, "i386:x86-64", "push   %rax"},
      {"", "i386:x86-64", "push   %rax"},
      {"mach=", "i386:x86-64", "push   %rax"},
      {"mach=i386", "i386", "push   %eax"},
      {"mach=i386:x86-64", "i386:x86-64", "push   %rax"},
      {"mach=x86-64,mach=i8086", "i8086", "push   %ax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options != nullptr ? c.options : "null");
    recorder r;
    uintptr_t stop = decode_recorded(r, {0x50}, kStart, c.options);
    EXPECT_EQ(stop, kStart + 1);
    EXPECT_TRUE(prints_before_events(r).empty());
    std::vector<std::string> events = {"insns", "mach name='%s'",
                                       "format bytes-per-line='%p'/", "insn",
                                       "/insn"};
    EXPECT_EQ(r.event_texts(), events);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.log.at(1).arg), c.mach);
    EXPECT_EQ(r.printed(), c.text);
  }
}

}  // namespace
