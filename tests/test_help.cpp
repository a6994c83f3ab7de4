// The help text that an option "help" prints: its own lines through the
// host's printing callback, the decoder library's option list into a file
// stream (the printing stream when the callback is fprintf, standard error
// otherwise), all before the call's first event.
#include "host.h"

#include <sys/stat.h>

using namespace tovix_test;

namespace {

// What the installed decoder library lists for its own options.
const char kDecoderList[] =
    "\n"
    "The following i386/x86-64 specific disassembler options are supported "
    "for use\n"
    "with the -M switch (multiple options should be separated by commas):\n"
    "  x86-64      Disassemble in 64bit mode\n"
    "  i386        Disassemble in 32bit mode\n"
    "  i8086       Disassemble in 16bit mode\n"
    "  att         Display instruction in AT&T syntax\n"
    "  intel       Display instruction in Intel syntax\n"
    "  att-mnemonic\n"
    "              Display instruction in AT&T mnemonic\n"
    "  intel-mnemonic\n"
    "              Display instruction in Intel mnemonic\n"
    "  addr64      Assume 64bit address size\n"
    "  addr32      Assume 32bit address size\n"
    "  addr16      Assume 16bit address size\n"
    "  data32      Assume 32bit data size\n"
    "  data16      Assume 16bit data size\n"
    "  suffix      Always display instruction suffix in AT&T syntax\n"
    "  amd64       Display instruction in AMD64 ISA\n"
    "  intel64     Display instruction in Intel64 ISA\n";

// The whole help as one file stream receives it.
std::string whole_help() {
  std::string text = own_help_lines()[0];
  text += kDecoderList;
  for (size_t i = 1; i < 6; ++i) text += own_help_lines()[i];
  return text;
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

const std::vector<unsigned char> kNop = {0x90};
constexpr uintptr_t kStart = 0x4000;

// A recording host whose printing callback also notes how much standard
// error (captured into a file) holds at each of its calls.
struct noting_host : recorder {
  std::vector<long> stderr_sizes;

  static int on_print(void* stream, const char* format, ...) {
    noting_host* self = static_cast<noting_host*>(stream_owner(stream));
    fflush(stderr);
    struct stat st;
    self->stderr_sizes.push_back(fstat(2, &st) == 0 ? st.st_size : -1);
    va_list args;
    va_start(args, format);
    int result;
    if (strcmp(format, "%.*s") == 0) {
      int length = va_arg(args, int);
      const char* text = va_arg(args, const char*);
      result = recorder::on_print(stream, format, length, text);
    } else {
      // The help, line breaks and the text of a nop need no arguments.
      EXPECT_EQ(strchr(format, '%'), nullptr) << format;
      result = recorder::on_print(stream, format);
    }
    va_end(args);
    return result;
  }
};

// The index of the first event in the log.
size_t first_event(const recorder& r) {
  for (size_t i = 0; i < r.log.size(); ++i)
    if (r.log[i].kind == entry::event) return i;
  return r.log.size();
}

// Checks that `r.log` starts with `times` help texts, each six calls whose
// format is the text itself, on `stream`.
void expect_help_calls(const recorder& r, int times, void* stream) {
  ASSERT_EQ(first_event(r), static_cast<size_t>(6 * times));
  for (int t = 0; t < times; ++t) {
    for (size_t i = 0; i < 6; ++i) {
      const entry& e = r.log[6 * t + i];
      SCOPED_TRACE(6 * t + i);
      EXPECT_EQ(e.kind, entry::print);
      EXPECT_EQ(e.format, own_help_lines()[i]);
      EXPECT_EQ(e.text, own_help_lines()[i]);
      EXPECT_EQ(e.stream, stream);
    }
  }
}

// Everything printed from the first event on.
std::string text_after_help(const recorder& r) {
  std::string out;
  for (size_t i = first_event(r); i < r.log.size(); ++i)
    if (r.log[i].kind == entry::print) out += r.log[i].text;
  return out;
}

TEST(Help, HostCallbackGetsSixCallsAndTheDecoderListGoesToStderrBetween) {
  noting_host host;
  recorder* r = &host;
  captured_fd err(2);
  void* stop = lib().decode_virtual(kStart, kStart + 1, kNop.data(), 1,
                                    recorder::on_event, r,
                                    noting_host::on_print, r, "help", 1);
  std::string list = err.text();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stop), kStart + 1);
  EXPECT_EQ(list, kDecoderList);
  expect_help_calls(host, 1, r);

  // The list was written after the first call and before the second.
  ASSERT_GE(host.stderr_sizes.size(), 6u);
  EXPECT_EQ(host.stderr_sizes[0], 0);
  for (size_t i = 1; i < 6; ++i)
    EXPECT_EQ(host.stderr_sizes[i], static_cast<long>(list.size())) << i;

  // Then the call decodes as usual.
  std::vector<std::string> events = {"insns", "mach name='%s'",
                                     "format bytes-per-line='%p'/", "insn",
                                     "/insn"};
  EXPECT_EQ(host.event_texts(), events);
  EXPECT_EQ(text_after_help(host), "nop\n");
}

TEST(Help, HostCallbackWithANullStreamGetsNullEveryTime) {
  recorder r;
  recorder::current() = &r;
  captured_fd err(2);
  lib().decode_virtual(kStart, kStart + 1, kNop.data(), 1, recorder::on_event,
                       &r, recorder::on_print, nullptr, "help", 0);
  recorder::current() = nullptr;
  EXPECT_EQ(err.text(), kDecoderList);
  expect_help_calls(r, 1, nullptr);
  EXPECT_EQ(text_after_help(r), "nop");
}

TEST(Help, FprintfWithAFileGetsTheWholeHelpInOrder) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  recorder r;
  captured_fd out(1);
  captured_fd err(2);
  void* stop = lib().decode_virtual(
      kStart, kStart + 1, kNop.data(), 1, recorder::on_event, &r,
      reinterpret_cast<print_fn>(&fprintf), file, "help", 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stop), kStart + 1);
  EXPECT_EQ(file_text(file), whole_help() + "nop\n");
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(r.event_texts().size(), 5u);
  fclose(file);
}

TEST(Help, WithoutCallbackOrStreamItAllGoesToStdout) {
  captured_fd err(2);
  captured_fd out(1);
  void* stop = lib().decode_virtual(kStart, kStart + 1, kNop.data(), 1,
                                    nullptr, nullptr, nullptr, nullptr,
                                    "help", 0);
  EXPECT_EQ(out.text(), whole_help() + "nop");
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stop), kStart + 1);
}

// One help per "help" token, the same whatever stands around it, all of it
// before the first event.
TEST(Help, PrintedOncePerHelpTokenAndTheSameWhateverElse) {
  const struct {
    const char* options;
    int times;
    const char* text;  // what the nop then prints
  } cases[] = {
      {"help", 1, "nop"},
      {"help,help", 2, "nop"},
      {"intel,help,mach=i386", 1, "nop"},
      {"mach=i386,help,suffix,help,intel,help", 3, "nop"},
      {"help,i8086,help", 2, "nop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    recorder r;
    captured_fd err(2);
    decode_recorded(r, kNop, kStart, c.options);
    EXPECT_EQ(err.text(), repeated(kDecoderList, c.times));
    expect_help_calls(r, c.times, &r);
    EXPECT_EQ(text_after_help(r), c.text);
  }
  // Into one file stream, twice in full.
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  lib().decode_virtual(kStart, kStart + 1, kNop.data(), 1, nullptr, nullptr,
                       reinterpret_cast<print_fn>(&fprintf), file,
                       "help,help", 0);
  EXPECT_EQ(file_text(file), repeated(whole_help(), 2) + "nop");
  fclose(file);
}

TEST(Help, PrintedBeforeAnyEventEvenForAnEmptyRange) {
  recorder r;
  captured_fd err(2);
  void* stop = lib().decode_virtual(kStart, kStart, kNop.data(), 0,
                                    recorder::on_event, &r,
                                    recorder::on_print, &r, "help", 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stop), kStart);
  EXPECT_EQ(err.text(), kDecoderList);
  expect_help_calls(r, 1, &r);
  std::vector<std::string> events = {"insns", "mach name='%s'",
                                     "format bytes-per-line='%p'/"};
  EXPECT_EQ(r.event_texts(), events);
  EXPECT_EQ(text_after_help(r), "");
}

}  // namespace
