// A plug-in built with a default architecture that has no decoder here:
// the first call of a process that names no architecture complains about
// the default, once; a complaint about a named architecture comes every
// time and silences the other.  The flag behind this lives as long as the
// process, so each case runs in a fresh one.
#include "host.h"

using namespace tovix_test;

namespace {

constexpr uintptr_t kStart = 0x9000;
constexpr uintptr_t kLength = 16;
const char kNative[] = "bad native mach=%s; please port tovix to this platform";

plugin& unported() {
  static plugin loaded(TOVIX_UNPORTED_PATH);
  return loaded;
}

using prints = std::vector<print_call>;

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
void expect_call_fails(const char* options, const prints& expected) {
  SCOPED_TRACE(options != nullptr ? options : "null");
  recorder r;
  captured_fd err(2);  // the decoder's list in any help
  void* stop = unported().decode_virtual(
      kStart, kStart + kLength, no_access_buffer(), kLength,
      recorder::on_event, &r, recorder::on_print, &r, options, 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stop), kStart);
  expect_failed_call(r, expected, kStart);
}

void default_complaint_is_printed_once() {
  expect_call_fails(nullptr, native_complaint());
  // Later calls that name no architecture fail silently.
  expect_call_fails(nullptr, {});
  expect_call_fails("", {});
  expect_call_fails("intel", {});
  expect_call_fails("mach=", {});
  expect_call_fails("mach=i386,mach=", {});
  expect_call_fails("help", help_calls());
  // A named architecture that has a decoder still decodes.
  recorder r;
  EXPECT_EQ(decode_recorded(r, {0x50}, kStart, "mach=i386:x86-64", 0,
                            unported()),
            kStart + 1);
  EXPECT_EQ(r.printed(), "push   %rax");
  ASSERT_GE(r.log.size(), 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(r.log[1].arg), "i386:x86-64");
  expect_call_fails(nullptr, {});
}

void help_comes_before_the_default_complaint() {
  prints expected = help_calls();
  for (const print_call& c : native_complaint()) expected.push_back(c);
  expect_call_fails("help", expected);
  expect_call_fails(nullptr, {});
}

void named_complaint_silences_the_default_one() {
  expect_call_fails("mach=x86-64", named_complaint("x86-64"));
  expect_call_fails(nullptr, {});
  expect_call_fails("intel", {});
  expect_call_fails("mach=x86-64", named_complaint("x86-64"));
}

void default_name_given_by_mach_draws_the_named_complaint() {
  const std::string options = std::string("mach=") + TOVIX_UNPORTED_ARCH;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    expect_call_fails(options.c_str(), named_complaint(TOVIX_UNPORTED_ARCH));
  }
  expect_call_fails(nullptr, {});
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
