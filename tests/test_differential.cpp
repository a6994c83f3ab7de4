// Differential test: the C library's .text (well over a megabyte of real
// x86-64 code) decoded through the plug-in, as a host that declines every
// address, and through objdump, which drives the same opcodes decoder over
// the same bytes.  Both must agree on every instruction boundary and on the
// text of every instruction, in each decoding mode.
//
// The plug-in prints a declined address as "0x" and 16 digits; objdump
// prints it with its leading zeros dropped, possibly followed by a
// "<symbol>".  Both sides are brought to "0x" and the value's minimal
// hexadecimal digits before the texts are compared, so the printed values
// are compared too.
#include "corpus.h"
#include "host.h"

#include <algorithm>
#include <cinttypes>
#include <ostream>
#include <string>
#include <vector>

using namespace tovix_test;

namespace {

struct decoded_insn {
  uint64_t start = 0;
  uint64_t length = 0;
  std::string text;
};

// "0x" and the value's hex digits, leading zeros dropped.
std::string minimal_hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

bool hex_digit_value(char c, unsigned* value) {
  if (c >= '0' && c <= '9') {
    *value = static_cast<unsigned>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    *value = static_cast<unsigned>(c - 'a' + 10);
  } else {
    return false;
  }
  return true;
}

// A host lean enough for a million instructions: it keeps one record per
// instruction, with the text of the prints between "insn" and its close
// event, and declines every address.
struct lean_host {
  std::vector<decoded_insn> insns;
  bool inside_insn = false;
  bool failed = false;           // "/insns" arrived
  bool address_pending = false;  // an "addr/" not yet printed
  uint64_t pending_address = 0;
  uint64_t addresses = 0;        // "addr/" events
  std::vector<std::string> faults;  // protocol faults, the first few
  uint64_t fault_count = 0;
  std::string stray;  // text printed outside any instruction

  void fault(const std::string& what) {
    ++fault_count;
    if (faults.size() < 10) faults.push_back(what);
  }

  void append(const char* text, size_t length) {
    if (inside_insn) {
      insns.back().text.append(text, length);
    } else {
      stray.append(text, length);
    }
  }

  static void* on_event(void* stream, const char* event, void* arg) {
    lean_host* self = static_cast<lean_host*>(stream);
    uint64_t value = reinterpret_cast<uintptr_t>(arg);
    if (strcmp(event, "insn") == 0) {
      if (self->inside_insn) self->fault("\"insn\" inside an instruction");
      self->insns.push_back({value, 0, std::string()});
      self->inside_insn = true;
    } else if (strcmp(event, "addr/") == 0) {
      if (self->address_pending) self->fault("\"addr/\" left unprinted");
      self->address_pending = true;
      self->pending_address = value;
      ++self->addresses;
    } else if (strcmp(event, "/insns") == 0) {
      self->failed = true;
    } else if (strncmp(event, "/insn", 5) == 0 &&
               (event[5] == '\0' || event[5] == ' ')) {
      if (!self->inside_insn) self->fault("close event outside an instruction");
      if (self->address_pending) {
        self->fault("\"addr/\" at " + minimal_hex(self->pending_address) +
                    " was declined but not printed");
        self->address_pending = false;
      }
      decoded_insn& insn = self->insns.back();
      insn.length = value - insn.start;
      self->inside_insn = false;
    }
    return nullptr;
  }

  static int on_print(void* stream, const char* format, ...) {
    lean_host* self = static_cast<lean_host*>(stream);
    va_list args;
    va_start(args, format);
    if (strcmp(format, "%.*s") == 0) {
      int length = va_arg(args, int);
      const char* text = va_arg(args, const char*);
      if (length > 0) self->append(text, static_cast<size_t>(length));
    } else if (strcmp(format, "0x%s") == 0) {
      self->print_address(va_arg(args, const char*));
    } else {
      va_list again;
      va_copy(again, args);
      char small[256];
      int length = vsnprintf(small, sizeof small, format, args);
      if (length >= static_cast<int>(sizeof small)) {
        std::string text(static_cast<size_t>(length) + 1, '\0');
        vsnprintf(&text[0], text.size(), format, again);
        self->append(text.data(), static_cast<size_t>(length));
      } else if (length > 0) {
        self->append(small, static_cast<size_t>(length));
      }
      va_end(again);
    }
    va_end(args);
    return 0;
  }

  // A declined address: 16 lower-case digits, the value of the "addr/"
  // event just before it.  Kept in the text as its minimal form.
  void print_address(const char* digits) {
    uint64_t value = 0;
    size_t count = 0;
    unsigned digit;
    while (digits[count] != '\0' && hex_digit_value(digits[count], &digit)) {
      value = value << 4 | digit;
      ++count;
    }
    if (count != 16 || digits[count] != '\0') {
      fault(std::string("address printed as 0x") + digits);
      append("0x", 2);
      append(digits, strlen(digits));
      return;
    }
    if (!address_pending) {
      fault("address 0x" + std::string(digits) + " printed without \"addr/\"");
    } else if (pending_address != value) {
      fault("\"addr/\" " + minimal_hex(pending_address) + " printed as 0x" +
            digits);
    }
    address_pending = false;
    std::string shown = minimal_hex(value);
    append(shown.data(), shown.size());
  }
};

// One decoding mode: the plug-in's option string and objdump's switches.
struct mode {
  const char* name;
  const char* options;
  const char* objdump_switches;
};

const mode modes[] = {
    {"Default", nullptr, "-m i386:x86-64"},
    {"DefaultEmptyOptions", "", "-m i386:x86-64"},
    {"I386", "mach=i386", "-m i386"},
    {"Intel", "intel", "-m i386:x86-64 -M intel"},
};

void PrintTo(const mode& m, std::ostream* out) { *out << m.name; }

// A temporary file holding some bytes; removed with the object.
class temp_file {
 public:
  temp_file() {
    char pattern[] = "/tmp/tovix-differential-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd >= 0) {
      close(fd);
      path_ = pattern;
    }
  }
  ~temp_file() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;

  const std::string& path() const { return path_; }

  bool write(const unsigned char* bytes, size_t size) {
    FILE* f = path_.empty() ? nullptr : fopen(path_.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(bytes, 1, size, f) == size;
    return fclose(f) == 0 && ok;
  }

 private:
  std::string path_;
};

// What objdump made of the bytes in a file whose first byte is at `base`.
struct objdump_listing {
  std::vector<decoded_insn> insns;
  std::vector<std::string> faults;  // lines that did not parse, the first few
  uint64_t fault_count = 0;
  int exit_status = -1;

  void fault(const std::string& what) {
    ++fault_count;
    if (faults.size() < 10) faults.push_back(what);
  }
};

// Drops the " <symbol>" objdump may print behind an address.
std::string without_symbols(const char* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    unsigned digit;
    if (text[i] == ' ' && i + 1 < length && text[i + 1] == '<' &&
        !out.empty() && hex_digit_value(out.back(), &digit)) {
      const char* close = static_cast<const char*>(
          memchr(text + i, '>', length - i));
      if (close != nullptr) {
        i = static_cast<size_t>(close - text);
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Parses one line of "objdump -D -b binary".  Instruction lines are
// "<offset>:\t<bytes>\t<text>"; an instruction longer than the 7 bytes of
// a line goes on in lines "<offset>:\t<bytes>" without text.  Every other
// line (file and section headers, blank lines) is skipped.  The bytes are
// checked against `data`, so a misparse cannot go unseen.
void parse_objdump_line(const char* line, size_t length,
                        const unsigned char* data, size_t size, uint64_t base,
                        objdump_listing* out) {
  const char* p = line;
  const char* const end = line + length;
  while (p < end && *p == ' ') ++p;
  uint64_t offset = 0;
  const char* digits = p;
  unsigned digit;
  while (p < end && hex_digit_value(*p, &digit)) {
    offset = offset << 4 | digit;
    ++p;
  }
  if (p == digits || end - p < 2 || p[0] != ':' || p[1] != '\t') return;
  p += 2;
  const char* bytes_end = static_cast<const char*>(memchr(p, '\t', end - p));
  bool continuation = bytes_end == nullptr;
  if (continuation) bytes_end = end;
  uint64_t count = 0;
  while (p < bytes_end) {
    unsigned high, low;
    if (*p == ' ') {
      ++p;
      continue;
    }
    if (bytes_end - p < 2 || !hex_digit_value(p[0], &high) ||
        !hex_digit_value(p[1], &low)) {
      out->fault("bad byte column: " + std::string(line, length));
      return;
    }
    uint64_t at = offset - base + count;
    if (offset < base || at >= size || data[at] != (high << 4 | low)) {
      out->fault("bytes differ from the file: " + std::string(line, length));
      return;
    }
    ++count;
    p += 2;
  }
  if (count == 0) {
    out->fault("no bytes: " + std::string(line, length));
    return;
  }
  if (continuation) {
    if (out->insns.empty() ||
        out->insns.back().start + out->insns.back().length != offset) {
      out->fault("stray continuation line: " + std::string(line, length));
      return;
    }
    out->insns.back().length += count;
    return;
  }
  const char* text = bytes_end + 1;
  out->insns.push_back(
      {offset, count, without_symbols(text, static_cast<size_t>(end - text))});
}

objdump_listing run_objdump(const mode& m, const std::string& path,
                            const unsigned char* data, size_t size,
                            uint64_t base) {
  objdump_listing out;
  char adjust[64] = "";
  if (base != 0) {
    snprintf(adjust, sizeof adjust, " --adjust-vma=0x%" PRIx64, base);
  }
  std::string command = std::string("objdump -D -z -b binary ") +
                        m.objdump_switches + adjust + " '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    out.fault("cannot run: " + command);
    return out;
  }
  std::string listing;
  char chunk[1 << 16];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) listing.append(chunk, n);
  out.exit_status = pclose(pipe);
  for (size_t at = 0; at < listing.size();) {
    size_t eol = listing.find('\n', at);
    if (eol == std::string::npos) eol = listing.size();
    parse_objdump_line(listing.data() + at, eol - at, data, size, base, &out);
    at = eol + 1;
  }
  return out;
}

struct plugin_result {
  lean_host host;
  uint64_t stop = 0;
};

void decode_with_plugin(const mode& m, const unsigned char* data, size_t size,
                        uint64_t base, plugin_result* out) {
  void* stop = lib().decode_virtual(base, base + size, data, size,
                                    lean_host::on_event, &out->host,
                                    lean_host::on_print, &out->host,
                                    m.options, 0);
  out->stop = reinterpret_cast<uintptr_t>(stop);
}

std::string describe(const decoded_insn& insn) {
  return "len " + std::to_string(insn.length) + " \"" + insn.text + "\"";
}

// Walks both lists by offset.  Returns the number of differences and keeps
// the first few as lines "offset: plug-in ... | objdump ...".
uint64_t compare(const std::vector<decoded_insn>& ours,
                 const std::vector<decoded_insn>& theirs,
                 std::vector<std::string>* shown) {
  uint64_t differences = 0;
  auto note = [&](uint64_t offset, const std::string& left,
                  const std::string& right) {
    ++differences;
    if (shown->size() < 10) {
      shown->push_back(minimal_hex(offset) + ": plug-in " + left +
                       " | objdump " + right);
    }
  };
  size_t i = 0, j = 0;
  while (i < ours.size() || j < theirs.size()) {
    if (j == theirs.size() ||
        (i < ours.size() && ours[i].start < theirs[j].start)) {
      note(ours[i].start, describe(ours[i]), "(no instruction here)");
      ++i;
    } else if (i == ours.size() || theirs[j].start < ours[i].start) {
      note(theirs[j].start, "(no instruction here)", describe(theirs[j]));
      ++j;
    } else {
      if (ours[i].length != theirs[j].length || ours[i].text != theirs[j].text)
        note(ours[i].start, describe(ours[i]), describe(theirs[j]));
      ++i;
      ++j;
    }
  }
  return differences;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += "  " + line + "\n";
  return out;
}

// Decodes [base, base + size) of `data` both ways and expects the same
// listing.  The plug-in must decode the whole range without a failure.
void expect_same_listing(const mode& m, const unsigned char* data,
                         size_t size, uint64_t base, plugin_result* ours,
                         objdump_listing* theirs) {
  temp_file file;
  ASSERT_FALSE(file.path().empty());
  ASSERT_TRUE(file.write(data, size));

  decode_with_plugin(m, data, size, base, ours);
  const lean_host& host = ours->host;
  EXPECT_EQ(ours->stop, base + size);
  EXPECT_FALSE(host.failed);
  EXPECT_FALSE(host.inside_insn) << "the last instruction was not closed";
  EXPECT_EQ(host.stray, "");
  EXPECT_EQ(host.fault_count, 0u) << joined(host.faults);

  *theirs = run_objdump(m, file.path(), data, size, base);
  ASSERT_EQ(theirs->exit_status, 0);
  EXPECT_EQ(theirs->fault_count, 0u) << joined(theirs->faults);
  ASSERT_FALSE(theirs->insns.empty());

  std::vector<std::string> shown;
  uint64_t differences = compare(host.insns, theirs->insns, &shown);
  EXPECT_EQ(differences, 0u)
      << differences << " differences between " << host.insns.size()
      << " plug-in and " << theirs->insns.size()
      << " objdump instructions; the first:\n"
      << joined(shown);
  EXPECT_EQ(host.insns.size(), theirs->insns.size());
}

const std::vector<unsigned char>& corpus() {
  static const std::vector<unsigned char> bytes = load_text_corpus();
  return bytes;
}

class Differential : public ::testing::TestWithParam<mode> {};

// The whole corpus, from offset 0 so that the plug-in's addresses are
// objdump's offsets.  Both listings must end with the same instruction,
// exactly at the corpus's end.
TEST_P(Differential, WholeCorpusMatchesObjdump) {
  const std::vector<unsigned char>& code = corpus();
  ASSERT_GE(code.size(), 1u << 20) << "no corpus: objcopy or libc missing";

  plugin_result ours;
  objdump_listing theirs;
  expect_same_listing(GetParam(), code.data(), code.size(), 0, &ours,
                      &theirs);
  if (HasFatalFailure()) return;

  const std::vector<decoded_insn>& insns = ours.host.insns;
  ASSERT_FALSE(insns.empty());
  EXPECT_EQ(insns.back().start + insns.back().length, code.size());
  EXPECT_EQ(theirs.insns.back().start + theirs.insns.back().length,
            code.size());
  EXPECT_EQ(insns.back().start, theirs.insns.back().start);

  size_t bad = static_cast<size_t>(std::count_if(
      insns.begin(), insns.end(),
      [](const decoded_insn& insn) { return insn.text == "(bad)"; }));
  printf("%s: %zu bytes, %zu instructions, %" PRIu64
         " addresses, %zu \"(bad)\"\n",
         GetParam().name, code.size(), insns.size(), ours.host.addresses, bad);
}

// A buffer that ends inside an instruction.  The decoder cannot read the
// whole instruction, shows its first byte alone and goes on byte by byte;
// objdump, whose buffer reader refuses a read past the end in the same
// way, must show the same.  The cuts fall inside the corpus's last three
// instructions of two bytes or more, at every byte, each in a slice that
// starts a few instructions earlier at its real address.
TEST_P(Differential, BufferEndingInsideAnInstructionMatchesObjdump) {
  const std::vector<unsigned char>& code = corpus();
  ASSERT_GE(code.size(), 1u << 20) << "no corpus: objcopy or libc missing";

  plugin_result whole;
  decode_with_plugin(GetParam(), code.data(), code.size(), 0, &whole);
  const std::vector<decoded_insn>& insns = whole.host.insns;
  ASSERT_GT(insns.size(), 16u);

  int cut_insns = 0;
  for (size_t i = insns.size() - 1; i >= 8 && cut_insns < 3; --i) {
    const decoded_insn& victim = insns[i];
    if (victim.length < 2) continue;
    ++cut_insns;
    uint64_t base = insns[i - 8].start;
    for (uint64_t kept = 1; kept < victim.length; ++kept) {
      uint64_t cut = victim.start + kept;
      SCOPED_TRACE("buffer " + minimal_hex(base) + ".." + minimal_hex(cut) +
                   ", cutting " + describe(victim) + " at " +
                   minimal_hex(victim.start));
      plugin_result ours;
      objdump_listing theirs;
      expect_same_listing(GetParam(), code.data() + base, cut - base, base,
                          &ours, &theirs);
      if (HasFatalFailure()) return;
      // The cut instruction shows as its first byte alone.
      const std::vector<decoded_insn>& got = ours.host.insns;
      auto at_victim = std::find_if(
          got.begin(), got.end(),
          [&](const decoded_insn& insn) { return insn.start == victim.start; });
      ASSERT_NE(at_victim, got.end());
      EXPECT_EQ(at_victim->length, 1u);
      EXPECT_EQ(got.back().start + got.back().length, cut);
    }
  }
  EXPECT_EQ(cut_insns, 3);
}

INSTANTIATE_TEST_SUITE_P(Modes, Differential, ::testing::ValuesIn(modes),
                         [](const ::testing::TestParamInfo<mode>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
