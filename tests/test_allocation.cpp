// No heap allocation on the call path: this program puts its own malloc,
// calloc, realloc, free and the aligned variants in front of the C
// library's (the dynamic linker binds every library of the process to them:
// the plug-in, libopcodes, libbfd and libc's own stdio), forwarding to
// glibc's allocator, and counts what they are asked for while a call of an
// entry point runs.  The host's callbacks are the host's business: the
// counter is off while they run.
//
// A FILE allocates its stdio buffer at its first write, so every FILE handed
// to the plug-in has been written to once before: that allocation is the
// stream's, made whether or not the plug-in ever writes into it.
//
// The program runs in the "C" locale (it never calls setlocale), where the
// help text and the complaints allocate nothing either; under another locale
// the opcodes library's option list does (see AllocationUnderALocale).
#include "corpus.h"
#include "host.h"

#include <cerrno>
#include <clocale>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TOVIX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVIX_UNDER_ASAN 1
#endif
#endif

using namespace tovix_test;

namespace {

bool counting = false;
unsigned long allocations = 0;
unsigned long releases = 0;

}  // namespace

#ifndef TOVIX_UNDER_ASAN
namespace {
void count_allocation() {
  if (counting) ++allocations;
}
}  // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
void __libc_free(void* block);

void* malloc(size_t size) {
  count_allocation();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  count_allocation();
  return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
  count_allocation();
  return __libc_realloc(block, size);
}

void* reallocarray(void* block, size_t count, size_t size) {
  count_allocation();
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(block, total);
}

void* memalign(size_t alignment, size_t size) {
  count_allocation();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  count_allocation();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** block, size_t alignment, size_t size) {
  count_allocation();
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
    return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *block = p;
  return 0;
}

void* valloc(size_t size) {
  count_allocation();
  return __libc_valloc(size);
}

void* pvalloc(size_t size) {
  count_allocation();
  return __libc_pvalloc(size);
}

void free(void* block) {
  if (counting && block != nullptr) ++releases;
  __libc_free(block);
}
}  // extern "C"
#endif  // TOVIX_UNDER_ASAN

namespace {

// Why the count cannot be trusted in this process, or null when it can.
// Under AddressSanitizer the counting functions are not built; under a tool
// such as valgrind's memcheck, which replaces malloc in the C library, the
// library's own allocations no longer reach them.  A probe tells: the first
// write into a fresh FILE allocates its buffer inside libc.
const char* why_not_counting() {
#ifdef TOVIX_UNDER_ASAN
  return "AddressSanitizer brings its own malloc; counting in front of "
         "glibc's is not possible in this build";
#else
  FILE* fresh = fopen("/dev/null", "w");
  if (fresh == nullptr) return "cannot open /dev/null";
  allocations = 0;
  counting = true;
  fputs("probe", fresh);
  counting = false;
  fclose(fresh);
  return allocations > 0 ? nullptr
                         : "the C library's allocations do not reach the "
                           "counting functions (malloc is replaced by the "
                           "tool this program runs under)";
#endif
}

#define SKIP_UNLESS_COUNTING()                                         \
  do {                                                                 \
    if (const char* reason = why_not_counting()) GTEST_SKIP() << reason; \
  } while (0)

using bytes = std::vector<unsigned char>;

// Stops the count while the host's own code runs.
struct host_code {
  bool was = counting;
  host_code() { counting = false; }
  ~host_code() { counting = was; }
};

void* host_event(void* stream, const char* event, void* arg) {
  host_code paused;
  return recorder::on_event(stream, event, arg);
}

int host_print(void* stream, const char* format, ...) {
  host_code paused;
  va_list args;
  va_start(args, format);
  char text[512];
  int length = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  recorder::on_print(stream, "%s", text);
  return length;
}

// A FILE on /dev/null whose stdio buffer exists already.
FILE* written_dev_null() {
  FILE* f = fopen("/dev/null", "w");
  if (f == nullptr) abort();
  fputs("warm", f);
  fflush(f);
  return f;
}

// How a host hands over its callbacks and streams.
enum class printing { host, host_null_stream, file, standard_output, fprintf_callback };
enum class eventing { host, host_null_stream, tags, none };

struct callback_mode {
  const char* name;
  printing print;
  eventing event;
  bool claim_addresses;
};

const callback_mode callback_modes[] = {
    {"HostCallbacks", printing::host, eventing::host, false},
    {"HostCallbacksClaimingAddresses", printing::host, eventing::host, true},
    {"HostCallbacksNullStreams", printing::host_null_stream,
     eventing::host_null_stream, false},
    {"PrintStreamWithoutCallback", printing::file, eventing::host, false},
    {"BothStreamsWithoutCallbacks", printing::file, eventing::tags, false},
    {"NoCallbacksNoStreams", printing::standard_output, eventing::none, false},
    {"FprintfAsCallback", printing::fprintf_callback, eventing::host, true},
    {"TagRendererWithHostPrinting", printing::host, eventing::tags, false},
};

// Option strings: none, the decoder's modes and syntaxes, the help, the
// complaint about an unknown architecture, and over-long input.
struct option_case {
  const char* text;
  bool decodes;  // false: names an architecture without a decoder
};

const option_case option_cases[] = {
    {nullptr, true},
    {"", true},
    {"intel", true},
    {"mach=i386,suffix", true},
    {"mach=i8086,intel-mnemonic", true},
    {"att-mnemonic,addr32,data16,amd64", true},
    {"intel64,mach=i386:x86-64:intel,tovix-anything,tovix-", true},
    {"help", true},
    {"mach=no-such-arch", false},
    {"help,mach=iamcu,,,", true},
};

// An architecture name past the 63 characters kept, a token past the 255
// characters of decoder options, and more tokens than fit.
std::string long_options() {
  std::string text = "mach=" + std::string(80, 'x') + "," + std::string(300, 'y');
  for (int i = 0; i < 40; ++i) text += ",suffix";
  return text;
}

// How the buffer and the range relate, taken in turn over the slices.
enum class shape { whole, buffer_short, cut_at_end, in_place, empty, start_above_end };
constexpr int shape_count = 6;

const std::vector<unsigned char>& corpus() {
  static const std::vector<unsigned char> bytes = load_text_corpus();
  return bytes;
}

// What a run of calls came to.
struct tally {
  int calls = 0;
  int calls_that_allocated = 0;
  int calls_without_effect = 0;
  unsigned long most = 0;  // allocations in one call, at most
  std::vector<std::string> faults;  // the first few calls that allocated
};

// Calls the plug-in 24 times per option string, over slices of real code in
// every shape, with the callbacks and streams of `mode`, counting each call.
tally count_calls(const callback_mode& mode,
                  const std::vector<option_case>& options) {
  tally t;
  FILE* print_file = written_dev_null();
  FILE* event_file = written_dev_null();

  // Help text the decoder writes to standard error, and everything that
  // goes to standard output, land in files; both streams have been written.
  // gtest's reports would land there too: faults are kept and reported by
  // the caller.
  captured_fd out(1);
  captured_fd err(2);
  fputs("warm\n", stdout);
  fputs("warm\n", stderr);
  fflush(nullptr);

  size_t at = 0;
  for (const option_case& o : options) {
    const char* option = o.text;
    for (int slice = 0; slice < 24; ++slice) {
      size_t length = 64 + static_cast<size_t>(slice) * 37 % 400;
      at = (at + 7919 * 13 + length) % (corpus().size() - length);
      bytes code(corpus().begin() + static_cast<long>(at),
                 corpus().begin() + static_cast<long>(at + length));
      shape s = static_cast<shape>(slice % shape_count);

      recorder r;
      r.addr_answer = mode.claim_addresses ? &r : nullptr;
      recorder::current() = &r;
      print_fn on_print = nullptr;
      void* print_stream = nullptr;
      switch (mode.print) {
        case printing::host: on_print = host_print; print_stream = &r; break;
        case printing::host_null_stream: on_print = host_print; break;
        case printing::file: print_stream = print_file; break;
        case printing::standard_output: break;
        case printing::fprintf_callback:
          on_print = reinterpret_cast<print_fn>(&fprintf);
          print_stream = print_file;
          break;
      }
      event_fn on_event = nullptr;
      void* event_stream = nullptr;
      switch (mode.event) {
        case eventing::host: on_event = host_event; event_stream = &r; break;
        case eventing::host_null_stream: on_event = host_event; break;
        case eventing::tags: event_stream = event_file; break;
        case eventing::none: break;
      }
      uintptr_t start = 0x7f0000401000 + at;
      uintptr_t end = start + code.size();
      uintptr_t buffer_length = code.size();
      if (s == shape::buffer_short) buffer_length -= 9;
      if (s == shape::cut_at_end) end -= 3;
      if (s == shape::empty) end = start;
      if (s == shape::start_above_end) end = start - 1;

      allocations = releases = 0;
      counting = true;
      void* stop;
      if (s == shape::in_place) {
        stop = lib().decode(code.data(), code.data() + code.size(), on_event,
                            event_stream, on_print, print_stream, option);
      } else {
        stop = lib().decode_virtual(start, end, code.data(), buffer_length,
                                    on_event, event_stream, on_print,
                                    print_stream, option, slice & 1);
      }
      counting = false;
      recorder::current() = nullptr;

      ++t.calls;
      if (allocations + releases > 0) {
        ++t.calls_that_allocated;
        if (allocations > t.most) t.most = allocations;
        if (t.faults.size() < 8) {
          t.faults.push_back(std::string("options ") +
                           (option != nullptr ? option : "(null)") + ", slice " +
                           std::to_string(slice) + ": " +
                           std::to_string(allocations) + " allocations, " +
                           std::to_string(releases) + " releases");
        }
      }
      // The call did its work.
      bool nothing_to_do =
          !o.decodes || s == shape::empty || s == shape::start_above_end;
      uintptr_t base = s == shape::in_place
                           ? reinterpret_cast<uintptr_t>(code.data())
                           : start;
      if (nothing_to_do != (reinterpret_cast<uintptr_t>(stop) == base))
        ++t.calls_without_effect;
    }
  }
  fclose(print_file);
  fclose(event_file);
  err.text();
  out.text();
  return t;
}

void expect_no_allocation(const tally& t, size_t option_count) {
  EXPECT_EQ(t.calls_that_allocated, 0)
      << "of " << t.calls << " calls; most allocations in one call: " << t.most;
  for (const std::string& fault : t.faults) ADD_FAILURE() << fault;
  EXPECT_EQ(t.calls_without_effect, 0);
  EXPECT_EQ(t.calls, static_cast<int>(option_count) * 24);
}

std::vector<option_case> all_option_cases() {
  static const std::string long_text = long_options();
  std::vector<option_case> options(std::begin(option_cases),
                                   std::end(option_cases));
  options.push_back({long_text.c_str(), false});
  return options;
}

void PrintTo(const callback_mode& m, std::ostream* os) { *os << m.name; }

class Allocation : public ::testing::TestWithParam<callback_mode> {
 protected:
  static void SetUpTestSuite() {
    lib();  // loaded outside the count
    corpus();
  }
};

// In the C locale of a process that never called setlocale.
TEST_P(Allocation, NoCallAllocates) {
  SKIP_UNLESS_COUNTING();
  ASSERT_GT(corpus().size(), 1u << 18) << "no code corpus";
  std::vector<option_case> options = all_option_cases();
  expect_no_allocation(count_calls(GetParam(), options), options.size());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Allocation, ::testing::ValuesIn(callback_modes),
    [](const ::testing::TestParamInfo<callback_mode>& info) {
      return std::string(info.param.name);
    });

// A host that set a locale (setlocale(LC_ALL, "") in a C.UTF-8
// environment): decoding, the out-of-bounds report among it, still
// allocates nothing.  The help text does not qualify there: the opcodes
// library's option list translates each of its lines with dcgettext, which
// outside the "C" locale looks for message catalogs and allocates while it
// does (inside libc's _nl_find_domain); so do the complaints, which print
// the help.  Those option strings are left out here.
TEST(AllocationUnderALocale, DecodingAllocatesNothing) {
  SKIP_UNLESS_COUNTING();
  TOVIX_IN_FRESH_PROCESS({
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    lib();
    ASSERT_GT(corpus().size(), 1u << 18) << "no code corpus";
    std::vector<option_case> options;
    for (const option_case& o : option_cases)
      if (o.decodes && (o.text == nullptr || strstr(o.text, "help") == nullptr))
        options.push_back(o);
    for (const callback_mode& mode : callback_modes) {
      SCOPED_TRACE(mode.name);
      expect_no_allocation(count_calls(mode, options), options.size());
    }
  });
}

// The count is real: allocations made while it is on are seen, including
// libc's own inside stdio.
TEST(AllocationCounter, SeesAllocationsIncludingStdioBuffers) {
  SKIP_UNLESS_COUNTING();
  FILE* fresh = fopen("/dev/null", "w");
  ASSERT_NE(fresh, nullptr);
  allocations = 0;
  counting = true;
  fputs("first write", fresh);  // allocates the stream's buffer
  counting = false;
  EXPECT_GE(allocations, 1u);

  allocations = 0;
  counting = true;
  fputs("second write", fresh);
  counting = false;
  EXPECT_EQ(allocations, 0u);
  fclose(fresh);

  allocations = 0;
  counting = true;
  void* block = malloc(16);
  void* more = realloc(block, 64);
  free(more);
  counting = false;
  EXPECT_EQ(allocations, 2u);
}

}  // namespace
