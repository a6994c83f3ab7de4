// A plug-in built with a default architecture that has no decoder here:
// the first call of a process that names no architecture complains about
// the default, once; a complaint about a named architecture comes every
// time and silences the other.  The flag behind this lives as long as the
// process, so each case runs in a fresh one.
#include "host.h"

#include <sys/mman.h>

using namespace tovix_test;

namespace {

constexpr uintptr_t kStart = 0x9000;
constexpr uintptr_t kLength = 16;
const char kNative[] = "bad native mach=%s; please port tovix to this platform";

plugin& unported() {
  static plugin loaded(TOVIX_UNPORTED_PATH);
  return loaded;
}

// The code buffer of calls that must not read it: any access faults.
const unsigned char* no_access_buffer() {
  static void* page = mmap(nullptr, static_cast<size_t>(sysconf(_SC_PAGESIZE)),
                           PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) abort();
  return static_cast<const unsigned char*>(page);
}

struct print_call {
  std::string format;
  std::string text;
  bool operator==(const print_call& o) const {
    return format == o.format && text == o.text;
  }
};
void PrintTo(const print_call& c, std::ostream* os) {
  *os << "{format \"" << c.format << "\", text \"" << c.text << "\"}";
}
using prints = std::vector<print_call>;

prints help() {
  prints out;
  for (const std::string& line : own_help_lines()) out.push_back({line, line});
  return out;
}

prints message_and_help(const char* format, const std::string& text) {
  prints out = {{"tovix: ", "tovix: "}, {format, text}, {"\n", "\n"}};
  for (const print_call& c : help()) out.push_back(c);
  return out;
}

prints native_complaint() {
  return message_and_help(kNative, std::string("bad native mach=") +
                                       TOVIX_UNPORTED_ARCH +
                                       "; please port tovix to this platform");
}

prints named_complaint(const std::string& name) {
  return message_and_help("bad mach=%s", "bad mach=" + name);
}

// One call over the inaccessible buffer that can bind no decoder: checks
// that it prints `expected` and then sends exactly the events of a failed
// call, and that it returns the start.
void expect_failed_call(const char* options, const prints& expected) {
  SCOPED_TRACE(options != nullptr ? options : "null");
  recorder r;
  captured_fd err(2);  // the decoder's list in any help
  void* stop = unported().decode_virtual(
      kStart, kStart + kLength, no_access_buffer(), kLength,
      recorder::on_event, &r, recorder::on_print, &r, options, 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stop), kStart);
  prints printed;
  size_t i = 0;
  for (; i < r.log.size() && r.log[i].kind == entry::print; ++i) {
    EXPECT_EQ(r.log[i].stream, &r);
    printed.push_back({r.log[i].format, r.log[i].text});
  }
  EXPECT_EQ(printed, expected);
  ASSERT_EQ(r.log.size(), i + 3);
  EXPECT_EQ(r.log[i].text, "insns");
  EXPECT_EQ(r.log[i].arg, kStart);
  EXPECT_EQ(r.log[i + 1].text, "mach name='%s'");
  EXPECT_STREQ(reinterpret_cast<const char*>(r.log[i + 1].arg), "unknown");
  EXPECT_EQ(r.log[i + 2].text, "/insns");
  EXPECT_EQ(r.log[i + 2].arg, kStart);
  for (const entry& e : r.log) {
    if (e.kind == entry::event) {
      EXPECT_EQ(e.stream, &r);
    }
  }
}

void default_complaint_is_printed_once() {
  expect_failed_call(nullptr, native_complaint());
  // Later calls that name no architecture fail silently.
  expect_failed_call(nullptr, {});
  expect_failed_call("", {});
  expect_failed_call("intel", {});
  expect_failed_call("mach=", {});
  expect_failed_call("mach=i386,mach=", {});
  expect_failed_call("help", help());
  // A named architecture that has a decoder still decodes.
  recorder r;
  EXPECT_EQ(decode_recorded(r, {0x50}, kStart, "mach=i386:x86-64", 0,
                            unported()),
            kStart + 1);
  EXPECT_EQ(r.printed(), "push   %rax");
  ASSERT_GE(r.log.size(), 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(r.log[1].arg), "i386:x86-64");
  expect_failed_call(nullptr, {});
}

void help_comes_before_the_default_complaint() {
  prints expected = help();
  for (const print_call& c : native_complaint()) expected.push_back(c);
  expect_failed_call("help", expected);
  expect_failed_call(nullptr, {});
}

void named_complaint_silences_the_default_one() {
  expect_failed_call("mach=x86-64", named_complaint("x86-64"));
  expect_failed_call(nullptr, {});
  expect_failed_call("intel", {});
  expect_failed_call("mach=x86-64", named_complaint("x86-64"));
}

void default_name_given_by_mach_draws_the_named_complaint() {
  const std::string options = std::string("mach=") + TOVIX_UNPORTED_ARCH;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    expect_failed_call(options.c_str(), named_complaint(TOVIX_UNPORTED_ARCH));
  }
  expect_failed_call(nullptr, {});
}

TEST(DefaultArchComplaint, FirstCallNamingNoArchitectureComplainsOnce) {
  TOVIX_IN_FRESH_PROCESS(default_complaint_is_printed_once());
}

TEST(DefaultArchComplaint, HelpComesBeforeIt) {
  TOVIX_IN_FRESH_PROCESS(help_comes_before_the_default_complaint());
}

TEST(DefaultArchComplaint, NamedComplaintSilencesIt) {
  TOVIX_IN_FRESH_PROCESS(named_complaint_silences_the_default_one());
}

TEST(DefaultArchComplaint, DefaultNameGivenByMachDrawsTheNamedComplaint) {
  TOVIX_IN_FRESH_PROCESS(default_name_given_by_mach_draws_the_named_complaint());
}

}  // namespace
