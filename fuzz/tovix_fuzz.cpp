// libFuzzer target: drives the plug-in through dlopen as a host does, with
// the option string, callbacks, streams, addresses, range and buffer all
// taken from the input (layout in fuzz_input.h).  The code sits in a heap
// block of exactly the buffer's length, so AddressSanitizer catches any read
// past it.  Every input is decoded twice, with a call that sets every
// decoder option between, and must come out the same both times.
//
// Checked on every input (a violation traps):
// - the result: with C = (result - start) mod 2^64 and L the buffer length,
//   C <= L always; the result is the start when the start is not below the
//   end; otherwise, unless an instruction reached the top of the address
//   space (the result then wraps below the start and decoding stops there),
//   the result is at or past the end, or decoding failed exactly at the end
//   of the buffer (C == L), or no decoder was bound (C == 0);
// - the events, where the host records them: "insns" (start) and "mach" come
//   first, every "insn" carries the current address and is followed by its
//   close event ("/insn" with well-formed attributes) carrying an address 1
//   to 20 bytes further, or, once and last, by "/insns" with its own address;
//   addresses never decrease, except that the close event of an instruction
//   that reaches 2^64 wraps, and is then the last; "addr/" comes only inside
//   an instruction; the result is the last address sent;
// - where events and text share one recorded log: every declined "addr/" is
//   printed at once as "0x" and 16 digits, a claimed one not at all; a failed
//   instruction's text ends in its out-of-bounds report; each close event is
//   followed by "\n" exactly when line breaks were asked for;
// - every callback receives exactly the stream the host passed;
// - the option string is unchanged.
#include "fuzz_input.h"
#include "host.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace tovix_test;
using namespace tovix_fuzz;

namespace {

// The most bytes the x86 decoder takes for one instruction: 15 for a valid
// one, but a "(bad)" behind a run of prefixes can take more (twelve 0x66,
// 0x62 and four more 0x66 make one of 17), never past the 20th byte.
constexpr uint64_t max_insn_length = 20;

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "tovix_fuzz: violated: %s\n", what);
    __builtin_trap();
  }
}

// A FILE whose text is kept in memory.
struct mem_file {
  char* data = nullptr;
  size_t size = 0;
  FILE* file = open_memstream(&data, &size);

  std::string take() {
    fclose(file);
    file = nullptr;
    std::string text(data, size);
    free(data);
    data = nullptr;
    return text;
  }
  ~mem_file() {
    if (file != nullptr) take();
  }
};

struct outcome {
  uintptr_t stop = 0;
  std::vector<entry> log;
  std::string print_text, event_text, out_text, err_text;
};

// What one call was given, as the checks need it.
struct call {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t length = 0;  // the buffer length the plug-in sees
  bool events_recorded = false;
  bool prints_recorded = false;
  void* event_stream = nullptr;
  void* print_stream = nullptr;
};

outcome run(const input& in, const unsigned char* code, call* c) {
  outcome result;
  recorder r;
  static int claimed;
  r.addr_answer = in.claim_addresses() ? &claimed : nullptr;
  recorder::current() = &r;
  mem_file print_mem, event_mem, out, err;

  print_fn on_print = nullptr;
  void* print_stream = nullptr;
  switch (in.printing()) {
    case print_host: on_print = recorder::on_print; print_stream = &r; break;
    case print_host_null_stream: on_print = recorder::on_print; break;
    case print_file: print_stream = print_mem.file; break;
    case print_stdout: break;
    case print_fprintf:
      on_print = reinterpret_cast<print_fn>(&fprintf);
      print_stream = print_mem.file;
      break;
    case print_mode_count: break;
  }
  bool print_to_file =
      in.printing() == print_file || in.printing() == print_fprintf;
  event_fn on_event = nullptr;
  void* event_stream = nullptr;
  switch (in.events()) {
    case event_host: on_event = recorder::on_event; event_stream = &r; break;
    case event_host_null_stream: on_event = recorder::on_event; break;
    case event_file:
      event_stream = in.shared_file() && print_to_file ? print_mem.file
                                                       : event_mem.file;
      break;
    case event_none: break;
    case event_mode_count: break;
  }
  c->events_recorded =
      in.events() == event_host || in.events() == event_host_null_stream;
  c->prints_recorded = in.printing() == print_host ||
                       in.printing() == print_host_null_stream;
  c->event_stream = event_stream;
  c->print_stream = print_stream;

  // The option string in a block of its own size, so reading past its NUL
  // shows too.
  char* options = nullptr;
  if (!in.null_options()) {
    options = static_cast<char*>(malloc(in.options.size() + 1));
    memcpy(options, in.options.c_str(), in.options.size() + 1);
  }

  FILE* saved_stdout = stdout;
  FILE* saved_stderr = stderr;
  stdout = out.file;
  stderr = err.file;
  if (in.in_memory()) {
    uintptr_t start = reinterpret_cast<uintptr_t>(code);
    uintptr_t end = start + in.code.size();
    if (in.range_kind() == range_shorter) {
      end = start + in.range_length();
    } else if (in.range_kind() == range_given) {
      end = start - 1 - in.delta;  // below the start: nothing is read
    }
    c->start = start;
    c->end = end;
    c->length = end - start;
    result.stop = reinterpret_cast<uintptr_t>(lib().decode(
        const_cast<unsigned char*>(code), reinterpret_cast<void*>(end), on_event, event_stream, on_print,
        print_stream, options));
  } else {
    c->start = in.start_address();
    c->end = in.end_address();
    c->length = in.code.size();
    result.stop = reinterpret_cast<uintptr_t>(lib().decode_virtual(
        c->start, c->end, code, c->length, on_event, event_stream, on_print,
        print_stream, options, in.newline()));
  }
  stdout = saved_stdout;
  stderr = saved_stderr;
  recorder::current() = nullptr;

  if (options != nullptr) {
    check(in.options == options, "the option string is unchanged");
    free(options);
  }
  result.log = std::move(r.log);
  result.print_text = print_mem.take();
  result.event_text = event_mem.take();
  result.out_text = out.take();
  result.err_text = err.take();
  return result;
}

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// " name='value'" repeated, names from the close event's attributes.
bool well_formed_attributes(const std::string& text, size_t at) {
  while (at < text.size()) {
    if (text[at] != ' ') return false;
    size_t equals = text.find("='", at);
    if (equals == std::string::npos) return false;
    std::string name = text.substr(at + 1, equals - at - 1);
    if (name != "type" && name != "dsize" && name != "delay") return false;
    size_t close = text.find('\'', equals + 2);
    if (close == std::string::npos || close == equals + 2) return false;
    at = close + 1;
  }
  return true;
}

std::string hex16(uint64_t value) {
  char digits[17];
  snprintf(digits, sizeof digits, "%016" PRIx64, value);
  return digits;
}

void check_result(const call& c, uintptr_t stop) {
  uint64_t consumed = stop - c.start;
  if (c.start >= c.end) {
    check(stop == c.start, "nothing is decoded when the start is not below the end");
    return;
  }
  check(consumed <= c.length, "the result lies within the buffer");
  bool wrapped = stop < c.start;
  if (!wrapped) {
    check(stop >= c.end || consumed == c.length || consumed == 0,
          "decoding stops at the end, at the end of the buffer or not at all");
  }
}

void check_events(const call& c, const outcome& o) {
  std::vector<const entry*> events;
  for (const entry& e : o.log)
    if (e.kind == entry::event) events.push_back(&e);
  check(events.size() >= 2, "the opening events");
  check(events[0]->text == "insns" && events[0]->arg == c.start,
        "\"insns\" with the start comes first");
  check(events[1]->text == "mach name='%s'" && events[1]->arg != 0,
        "\"mach\" with a name comes second");
  size_t i = 2;
  if (i < events.size() && events[i]->text == "format bytes-per-line='%p'/") {
    check(events[i]->arg == 7, "7 bytes per line");
    ++i;
  }
  uint64_t pc = c.start;
  bool open = false, wrapped = false, failed = false;
  size_t sent = 0;
  for (; i < events.size(); ++i) {
    const entry& e = *events[i];
    check(!failed && !wrapped, "nothing follows \"/insns\" or a wrapped close");
    if (e.text == "addr/") {
      check(open, "\"addr/\" only inside an instruction");
    } else if (e.text == "insn") {
      check(!open, "\"insn\" only after the previous one closed");
      check(e.arg == pc, "\"insn\" carries the current address");
      check(pc < c.end, "\"insn\" only below the end");
      open = true;
      ++sent;
    } else if (e.text == "/insns") {
      check(e.arg == pc, "\"/insns\" carries the current address");
      open = false;
      failed = true;
    } else {
      check(e.text == "/insn" || (starts_with(e.text, "/insn ") &&
                                  well_formed_attributes(e.text, 5)),
            "a known event");
      check(open, "a close event only after \"insn\"");
      uint64_t length = e.arg - pc;
      check(length >= 1 && length <= max_insn_length,
            "the close event lies 1 to 20 bytes further");
      wrapped = e.arg < pc;
      pc = e.arg;
      open = false;
    }
  }
  check(!open, "every \"insn\" is closed");
  check(o.stop == pc, "the result is the last address sent");
  if (failed) {
    check(sent == 0 ? pc == c.start : pc - c.start == c.length,
          "a failure comes at the end of the buffer, or with no decoder");
  } else if (!wrapped) {
    check(pc >= c.end, "without a failure decoding reaches the end");
  }
}

// Events and prints in one log, in the order they arrived.
void check_interleaving(const input& in, const outcome& o) {
  const std::vector<entry>& log = o.log;
  for (size_t i = 0; i < log.size(); ++i) {
    const entry& e = log[i];
    const entry* next = i + 1 < log.size() ? &log[i + 1] : nullptr;
    bool next_is_address = next != nullptr && next->kind == entry::print &&
                           next->format == "0x%s";
    if (e.kind == entry::event && e.text == "addr/") {
      if (in.claim_addresses()) {
        check(!next_is_address, "a claimed address is not printed");
      } else {
        check(next_is_address && next->text == "0x" + hex16(e.arg),
              "a declined address is printed at once in 16 digits");
      }
    } else if (e.kind == entry::event && starts_with(e.text, "/insn") &&
               e.text != "/insns") {
      bool next_is_break = next != nullptr && next->kind == entry::print &&
                           next->format == "\n";
      check(next_is_break == (!in.in_memory() && in.newline() != 0),
            "a line break follows each instruction when asked for");
    } else if (e.kind == entry::event && e.text == "/insns" && i > 0) {
      const entry& before = log[i - 1];
      if (before.kind == entry::event) continue;  // no decoder bound
      check(before.format == "Address 0x%s is out of bounds.\n" &&
                before.text == "Address 0x" + hex16(e.arg) +
                                   " is out of bounds.\n",
            "a failed instruction ends in its out-of-bounds report");
    }
  }
}

void check_streams(const call& c, const outcome& o) {
  for (const entry& e : o.log) {
    if (e.kind == entry::event) {
      check(e.stream == c.event_stream, "events get the host's event stream");
    } else {
      check(e.stream == c.print_stream, "prints get the host's print stream");
    }
  }
}

bool same(const outcome& a, const outcome& b) {
  if (a.stop != b.stop || a.log.size() != b.log.size() ||
      a.print_text != b.print_text || a.event_text != b.event_text ||
      a.out_text != b.out_text || a.err_text != b.err_text) {
    return false;
  }
  for (size_t i = 0; i < a.log.size(); ++i) {
    const entry& x = a.log[i];
    const entry& y = b.log[i];
    if (x.kind != y.kind || x.text != y.text || x.format != y.format ||
        x.arg != y.arg) {
      return false;
    }
  }
  return true;
}

// A call that sets every kind of decoder option there is, so that any
// setting kept from one call to the next would change the next decode.
void unsettle() {
  static const unsigned char code[] = {0x66, 0x48, 0x0f, 0xc7, 0x08, 0xe8,
                                       0x00, 0x00, 0x00, 0x00, 0x8b, 0x05,
                                       0x10, 0x00, 0x00, 0x00};
  recorder r;
  lib().decode_virtual(
      0x1000, 0x1000 + sizeof code, code, sizeof code, recorder::on_event, &r,
      recorder::on_print, &r,
      "intel-mnemonic,intel64,intel,suffix,data16,addr32,mach=i386:intel", 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lib();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input in = parse(data, size);
  unsigned char* code = static_cast<unsigned char*>(malloc(in.code.size()));
  if (!in.code.empty()) memcpy(code, in.code.data(), in.code.size());

  call c;
  outcome first = run(in, code, &c);
  check_result(c, first.stop);
  if (c.events_recorded) check_events(c, first);
  if (c.events_recorded && c.prints_recorded) check_interleaving(in, first);
  check_streams(c, first);

  unsettle();
  call again;
  outcome second = run(in, code, &again);
  check(same(first, second), "the same input decodes the same way again");

  free(code);
  return 0;
}
