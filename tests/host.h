// A recording test host: loads the plug-in with dlopen, as a VM does, and
// records every call that reaches its event and printing callbacks.
#ifndef TOVIX_TESTS_HOST_H
#define TOVIX_TESTS_HOST_H

#include "tovix.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace tovix_test {

// The plug-in, loaded once per process by its path.
struct plugin {
  void* handle = nullptr;
  decode_instructions_virtual_fn decode_virtual = nullptr;
  decode_instructions_fn decode = nullptr;
  const decode_instructions_virtual_fn* virtual_address_word = nullptr;
  const decode_instructions_fn* address_word = nullptr;
  const char* const* version = nullptr;

  explicit plugin(const char* path) {
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
      abort();
    }
    decode_virtual = reinterpret_cast<decode_instructions_virtual_fn>(
        dlsym(handle, "decode_instructions_virtual"));
    decode = reinterpret_cast<decode_instructions_fn>(
        dlsym(handle, "decode_instructions"));
    virtual_address_word = static_cast<const decode_instructions_virtual_fn*>(
        dlsym(handle, "decode_func_virtual_address"));
    address_word = static_cast<const decode_instructions_fn*>(
        dlsym(handle, "decode_func_address"));
    version = static_cast<const char* const*>(
        dlsym(handle, "tovix_version_string"));
  }
};

// The plug-in this test program was built against.
inline plugin& lib() {
  static plugin loaded(TOVIX_LIBRARY_PATH);
  return loaded;
}

// One call that reached a host callback.
struct entry {
  enum kind_t { event, print } kind;
  std::string text;    // the event text, or the printed text once formatted
  std::string format;  // print only: the format as the callback received it
  uintptr_t arg = 0;   // event only: its argument
  void* stream = nullptr;  // the stream the callback received
};

// Records events and prints in one sequence, in the order they arrive.
struct recorder {
  std::vector<entry> log;
  // What the event callback answers to "addr/" (null: "not handled").
  void* addr_answer = nullptr;

  static void* on_event(void* stream, const char* event, void* arg) {
    recorder* self = stream_owner(stream);
    self->log.push_back(
        {entry::event, event, "", reinterpret_cast<uintptr_t>(arg), stream});
    if (strcmp(event, "addr/") == 0) return self->addr_answer;
    return nullptr;
  }

  static int on_print(void* stream, const char* format, ...) {
    recorder* self = stream_owner(stream);
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    va_end(args);
    self->log.push_back({entry::print, text, format, 0, stream});
    return length;
  }

  // Callbacks called with a null stream (a host that passes none) find the
  // recorder through `current`.
  static recorder*& current() {
    static recorder* active = nullptr;
    return active;
  }
  static recorder* stream_owner(void* stream) {
    return stream != nullptr ? static_cast<recorder*>(stream) : current();
  }

  std::vector<entry> events() const {
    std::vector<entry> out;
    for (const entry& e : log)
      if (e.kind == entry::event) out.push_back(e);
    return out;
  }
  // All printed text, concatenated.
  std::string printed() const {
    std::string out;
    for (const entry& e : log)
      if (e.kind == entry::print) out += e.text;
    return out;
  }
  // The event texts alone, in order.
  std::vector<std::string> event_texts() const {
    std::vector<std::string> out;
    for (const entry& e : log)
      if (e.kind == entry::event) out.push_back(e.text);
    return out;
  }
};

// One event as "<text> <argument>": addresses relative to the range's start
// ("S+3"), the architecture's name as text, the bytes per line as a number.
inline std::string describe(const entry& e, uintptr_t start) {
  if (e.text == "mach name='%s'")
    return e.text + " " + reinterpret_cast<const char*>(e.arg);
  if (e.text == "format bytes-per-line='%p'/")
    return e.text + " " + std::to_string(e.arg);
  return e.text + " S+" + std::to_string(e.arg - start);
}

inline std::vector<std::string> described_events(const recorder& r,
                                                 uintptr_t start) {
  std::vector<std::string> out;
  for (const entry& e : r.events()) out.push_back(describe(e, start));
  return out;
}

// The three events that open a call with the default decoder bound,
// followed by `rest`.
inline std::vector<std::string> opened(std::vector<std::string> rest) {
  std::vector<std::string> out = {"insns S+0", "mach name='%s' i386:x86-64",
                                  "format bytes-per-line='%p'/ 7"};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The plug-in's own help lines, each printed as its own format.
inline const std::vector<std::string>& own_help_lines() {
  static const std::vector<std::string> lines = {
      "tovix output options:\n",
      "  mach=<arch>   select disassembly mode\n",
      "  mach=i386     select 32-bit mode\n",
      "  mach=x86-64   select 64-bit mode\n",
      "  suffix        always print instruction suffix\n",
      "  help          print this message\n",
  };
  return lines;
}

// A print call as the host's callback receives it.
struct print_call {
  std::string format;
  std::string text;
  bool operator==(const print_call& o) const {
    return format == o.format && text == o.text;
  }
};
inline void PrintTo(const print_call& c, std::ostream* os) {
  *os << "{format \"" << c.format << "\", text \"" << c.text << "\"}";
}

// The print calls the log holds before its first event.
inline std::vector<print_call> prints_before_events(const recorder& r) {
  std::vector<print_call> out;
  for (const entry& e : r.log) {
    if (e.kind == entry::event) break;
    out.push_back({e.format, e.text});
  }
  return out;
}

// The help as a host's own printing callback receives it.
inline std::vector<print_call> help_calls() {
  std::vector<print_call> out;
  for (const std::string& line : own_help_lines()) out.push_back({line, line});
  return out;
}

// A message line ("tovix: ", `format` printing as `text`, "\n"), then the
// help.
inline std::vector<print_call> message_and_help(const std::string& format,
                                                const std::string& text) {
  std::vector<print_call> out = {
      {"tovix: ", "tovix: "}, {format, text}, {"\n", "\n"}};
  for (const print_call& c : help_calls()) out.push_back(c);
  return out;
}

// Checks that the log is `prints` and then exactly the events of a call
// that bound no decoder, all on the host's own streams.
inline void expect_failed_call(const recorder& r,
                               const std::vector<print_call>& prints,
                               uintptr_t start) {
  EXPECT_EQ(prints_before_events(r), prints);
  ASSERT_EQ(r.log.size(), prints.size() + 3);
  const entry* events = &r.log[prints.size()];
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].kind, entry::event) << i;
    EXPECT_EQ(events[i].stream, &r) << i;
  }
  EXPECT_EQ(events[0].text, "insns");
  EXPECT_EQ(events[0].arg, start);
  EXPECT_EQ(events[1].text, "mach name='%s'");
  EXPECT_STREQ(reinterpret_cast<const char*>(events[1].arg), "unknown");
  EXPECT_EQ(events[2].text, "/insns");
  EXPECT_EQ(events[2].arg, start);
  for (size_t i = 0; i < prints.size(); ++i) {
    EXPECT_EQ(r.log[i].stream, &r) << i;
  }
}

// One page that faults on any access: the code buffer of calls that must
// not read it.
inline unsigned char* no_access_buffer() {
  static void* page =
      mmap(nullptr, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE,
           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) abort();
  return static_cast<unsigned char*>(page);
}

// One read-write page between two inaccessible ones: bytes placed flush
// against either guard show any read outside the host's buffer as a crash.
class guarded_page {
 public:
  guarded_page() {
    size_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* base =
        mmap(nullptr, 3 * size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) abort();
    base_ = static_cast<unsigned char*>(base);
    if (mprotect(page(), size_, PROT_READ | PROT_WRITE) != 0) abort();
  }
  ~guarded_page() { munmap(base_, 3 * size_); }
  guarded_page(const guarded_page&) = delete;
  guarded_page& operator=(const guarded_page&) = delete;

  size_t size() const { return size_; }
  unsigned char* page() const { return base_ + size_; }
  unsigned char* page_end() const { return base_ + 2 * size_; }

  // Copies n bytes so that they start at the page's first byte.
  const unsigned char* at_start(const unsigned char* data, size_t n) const {
    memcpy(page(), data, n);
    return page();
  }
  // Copies n bytes so that the last is the page's last byte.
  const unsigned char* at_end(const unsigned char* data, size_t n) const {
    unsigned char* to = page_end() - n;
    memcpy(to, data, n);
    return to;
  }

 private:
  unsigned char* base_ = nullptr;
  size_t size_ = 0;
};

// Decodes `code` placed at `start` with both callbacks recording into `r`.
inline uintptr_t decode_recorded(recorder& r,
                                 const std::vector<unsigned char>& code,
                                 uintptr_t start, const char* options,
                                 int newline = 0,
                                 plugin& p = lib()) {
  void* stop = p.decode_virtual(start, start + code.size(), code.data(),
                                code.size(), recorder::on_event, &r,
                                recorder::on_print, &r, options, newline);
  return reinterpret_cast<uintptr_t>(stop);
}

// Redirects a file descriptor (standard output or error) into a temporary
// file for the life of the object; text() reads what was written.
class captured_fd {
 public:
  explicit captured_fd(int fd) : fd_(fd) {
    fflush(nullptr);
    char path[] = "/tmp/tovix-capture-XXXXXX";
    file_ = mkstemp(path);
    unlink(path);
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  ~captured_fd() { restore(); }
  std::string text() {
    restore();
    std::string out;
    lseek(file_, 0, SEEK_SET);
    char chunk[4096];
    ssize_t n;
    while ((n = read(file_, chunk, sizeof chunk)) > 0) out.append(chunk, n);
    return out;
  }
  captured_fd(const captured_fd&) = delete;
  captured_fd& operator=(const captured_fd&) = delete;

 private:
  void restore() {
    if (saved_ < 0) return;
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

// Reads back everything written into a FILE opened with tmpfile().
inline std::string file_text(FILE* f) {
  fflush(f);
  std::string out;
  rewind(f);
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
  return out;
}

// Runs `statement` in a freshly started copy of this test program, so that
// process-wide state (the complaint flag, the decoder's own settings) starts
// as it does when the plug-in is first loaded.  The statement fails the
// test by failing an EXPECT/ASSERT inside it.
#define TOVIX_IN_FRESH_PROCESS(statement)                                  \
  do {                                                                     \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                        \
    EXPECT_EXIT(                                                           \
        {                                                                  \
          statement;                                                       \
          fflush(nullptr);                                                 \
          _exit(::testing::Test::HasFailure() ? 1 : 0);                    \
        },                                                                 \
        ::testing::ExitedWithCode(0), "");                                 \
  } while (0)

}  // namespace tovix_test

#endif  // TOVIX_TESTS_HOST_H
