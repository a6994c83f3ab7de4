// The plug-in's source compiled into the test program, with a scripted
// decoder in place of the opcodes library's.
//
// This program defines `disassembler` itself, so the plug-in's lookup comes
// here first.  When no test has installed a script, the lookup goes on to
// the library's own function (found with RTLD_NEXT) and the real decoder is
// bound.  When one has, an architecture that has a decoder gets
// `scripted_decoder` instead: it records the state of the info record at
// every call, acts out one scripted step (reads, prints, an address, memory
// errors, per-instruction fields) and returns the scripted length.  Call 0
// of every entry-point call with a decoder is the dry run.
#include "tovix/tovix.cpp"

#include "host.h"

#include <dlfcn.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using tovix_test::entry;
using tovix_test::file_text;
using tovix_test::recorder;

namespace {

using read_fn = int (*)(bfd_vma, bfd_byte*, unsigned int, disassemble_info*);
using address_fn = void (*)(bfd_vma, disassemble_info*);
using memory_error_fn = void (*)(int, bfd_vma, disassemble_info*);

// What the scripted decoder does at one call.
struct step {
  int result = 1;
  // Reads through read_memory_func, each at the call's address plus an
  // offset, into a buffer one byte longer than asked and filled with 0xaa.
  struct read {
    bfd_vma offset;
    unsigned count;
  };
  // Scripts move a whole reads_list in: GCC 12 at -O3 warns (-Wnonnull)
  // about a braced list assigned into the empty vector.
  using reads_list = std::vector<read>;
  reads_list reads;
  const char* plain_text = nullptr;   // through fprintf_func, as "%s"
  const char* styled_text = nullptr;  // through fprintf_styled_func, "%.*s"
  bool print_address = false;         // through print_address_func
  bfd_vma address = 0;
  std::vector<int> memory_errors;  // statuses for memory_error_func, at pc
  int bytes_per_line = 0;          // stored when not 0
  // The per-instruction fields the call leaves behind, as stored bytes;
  // with `leave_fields` it does not touch them (as the library's decoder
  // does for an instruction it cannot read whole).
  bool leave_fields = false;
  unsigned char valid = 0;
  uint32_t type = 0;
  unsigned char dsize = 0;
  unsigned char delay = 0;
};

// What the scripted decoder found at one call, and what its actions got.
struct seen {
  bfd_vma address = 0;
  size_t host_entries_before = 0;  // host callbacks made before this call
  fprintf_ftype fprintf_func = nullptr;
  fprintf_styled_ftype fprintf_styled_func = nullptr;
  void* stream = nullptr;
  read_fn read_memory_func = nullptr;
  address_fn print_address_func = nullptr;
  memory_error_fn memory_error_func = nullptr;
  void* application_data = nullptr;
  // Of the context that application_data points at, while the call lasts.
  uintptr_t context_range_start = 0;
  const unsigned char* context_code_buffer = nullptr;
  const char* context_decoder_options = nullptr;
  enum bfd_flavour flavour = bfd_target_unknown_flavour;
  enum bfd_architecture arch = bfd_arch_unknown;
  unsigned long mach = 0;
  enum bfd_endian endian = BFD_ENDIAN_UNKNOWN;
  enum bfd_endian display_endian = BFD_ENDIAN_UNKNOWN;
  enum bfd_endian endian_code = BFD_ENDIAN_UNKNOWN;
  unsigned octets_per_byte = 0;
  unsigned skip_zeroes = 0;
  unsigned skip_zeroes_at_end = 0;
  bool needs_relocs = false;
  const char* options = nullptr;
  std::string options_text;
  int bytes_per_line = 0;
  // The per-instruction fields on entry.
  int valid = 0;
  uint32_t type = 0;
  int dsize = 0;
  int delay = 0;
  // Results of the step's actions.
  std::vector<int> read_status;
  std::vector<std::vector<unsigned char>> read_bytes;
  std::vector<int> print_results;
};

struct lookup {
  enum bfd_architecture arch;
  bool big;
  unsigned long mach;
  bool found;
};

struct stage {
  std::vector<step> script;  // call i acts out script[i]; later calls step{}
  std::vector<seen> calls;
  std::vector<lookup> lookups;
  const recorder* host = nullptr;
};

stage* installed = nullptr;

seen observe(bfd_vma pc, const disassemble_info* info) {
  seen c;
  c.address = pc;
  c.host_entries_before = installed->host ? installed->host->log.size() : 0;
  c.fprintf_func = info->fprintf_func;
  c.fprintf_styled_func = info->fprintf_styled_func;
  c.stream = info->stream;
  c.read_memory_func = info->read_memory_func;
  c.print_address_func = info->print_address_func;
  c.memory_error_func = info->memory_error_func;
  c.application_data = info->application_data;
  if (const decode_context* ctx =
          static_cast<const decode_context*>(info->application_data)) {
    c.context_range_start = ctx->range_start;
    c.context_code_buffer = ctx->code_buffer;
    c.context_decoder_options = ctx->decoder_options;
  }
  c.flavour = info->flavour;
  c.arch = info->arch;
  c.mach = info->mach;
  c.endian = info->endian;
  c.display_endian = info->display_endian;
  c.endian_code = info->endian_code;
  c.octets_per_byte = info->octets_per_byte;
  c.skip_zeroes = info->skip_zeroes;
  c.skip_zeroes_at_end = info->skip_zeroes_at_end;
  c.needs_relocs = info->disassembler_needs_relocs;
  c.options = info->disassembler_options;
  if (c.options != nullptr) c.options_text = c.options;
  c.bytes_per_line = info->bytes_per_line;
  c.valid = static_cast<signed char>(info->insn_info_valid);
  memcpy(&c.type, &info->insn_type, sizeof c.type);
  c.dsize = static_cast<signed char>(info->data_size);
  c.delay = static_cast<signed char>(info->branch_delay_insns);
  return c;
}

int scripted_decoder(bfd_vma pc, disassemble_info* info) {
  seen c = observe(pc, info);
  static const step plain_step;
  size_t index = installed->calls.size();
  const step& s =
      index < installed->script.size() ? installed->script[index] : plain_step;
  for (const step::read& r : s.reads) {
    std::vector<unsigned char> dest(r.count + 1, 0xaa);
    c.read_status.push_back(
        info->read_memory_func(pc + r.offset, dest.data(), r.count, info));
    c.read_bytes.push_back(dest);
  }
  if (s.plain_text != nullptr) {
    c.print_results.push_back(
        info->fprintf_func(info->stream, "%s", s.plain_text));
  }
  if (s.styled_text != nullptr) {
    c.print_results.push_back(info->fprintf_styled_func(
        info->stream, dis_style_mnemonic, "%.*s",
        static_cast<int>(strlen(s.styled_text)), s.styled_text));
  }
  if (s.print_address) info->print_address_func(s.address, info);
  for (int status : s.memory_errors) info->memory_error_func(status, pc, info);
  if (s.bytes_per_line != 0) info->bytes_per_line = s.bytes_per_line;
  if (!s.leave_fields) {
    info->insn_info_valid = static_cast<char>(s.valid);
    memcpy(&info->insn_type, &s.type, sizeof s.type);
    info->data_size = static_cast<char>(s.dsize);
    info->branch_delay_insns = static_cast<char>(s.delay);
  }
  installed->calls.push_back(std::move(c));
  return s.result;
}

}  // namespace

// The plug-in's decoder lookup.
extern "C" disassembler_ftype disassembler(enum bfd_architecture arc, bool big,
                                           unsigned long mach, bfd* abfd) {
  using lookup_fn = disassembler_ftype (*)(enum bfd_architecture, bool,
                                           unsigned long, bfd*);
  static const lookup_fn library_lookup =
      reinterpret_cast<lookup_fn>(dlsym(RTLD_NEXT, "disassembler"));
  disassembler_ftype found = library_lookup(arc, big, mach, abfd);
  if (installed == nullptr) return found;
  installed->lookups.push_back({arc, big, mach, found != nullptr});
  return found != nullptr ? scripted_decoder : nullptr;
}

namespace {

std::string hex(uintptr_t value) {
  char text[24];
  snprintf(text, sizeof text, "0x%jx", static_cast<uintmax_t>(value));
  return text;
}

// The host's log, one line per callback: an event with its argument (the
// mach event with its name), or "print " and the printed text.
std::vector<std::string> transcript(const recorder& r) {
  std::vector<std::string> out;
  for (const entry& e : r.log) {
    if (e.kind == entry::print) {
      out.push_back("print " + e.text);
    } else if (e.text == "mach name='%s'") {
      out.push_back("mach " +
                    std::string(reinterpret_cast<const char*>(e.arg)));
    } else {
      out.push_back(e.text + " " + hex(e.arg));
    }
  }
  return out;
}

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    decoder.host = &host;
    installed = &decoder;
  }
  void TearDown() override { installed = nullptr; }

  uintptr_t decode(uintptr_t start, uintptr_t end,
                   const std::vector<unsigned char>& code, const char* options,
                   int newline = 0) {
    return reinterpret_cast<uintptr_t>(decode_instructions_virtual(
        start, end, code.data(), code.size(), recorder::on_event, &host,
        recorder::on_print, &host, options, newline));
  }

  recorder host;
  stage decoder;
};

// ---------------------------------------------------------------------------
// The close text

struct close_case {
  unsigned char valid;
  uint32_t type;
  unsigned char dsize;
  unsigned char delay;
  const char* text;
};

// The four fields as stored bytes, and the text they give.
const close_case close_cases[] = {
    {0, 3, 4, 1, "/insn"},  // with the flag clear nothing else counts
    {1, 0, 0, 0, "/insn"},
    {1, 1, 0, 0, "/insn"},
    {1, 1, 4, 0, "/insn dsize='4'"},
    {1, 0, 0, 1, "/insn delay='1'"},
    {1, 2, 0, 0, "/insn type='branch'"},
    {1, 5, 0, 0, "/insn type='condjsr'"},
    {1, 3, 8, 1, "/insn type='condbranch' dsize='8' delay='1'"},
    {1, 8, 0, 0, "/insn type='unknown'"},
    {1, 4294967295u, 0, 0, "/insn type='unknown'"},  // negative as signed
    {1, 4, 255, 0, "/insn type='jsr' dsize='-1'"},
    {1, 6, 128, 254, "/insn type='dref' dsize='-128' delay='-2'"},
    {255, 7, 2, 0, "/insn type='dref2' dsize='2'"},  // any non-zero flag
    {1, 3, 128, 128, "/insn type='condbranch' dsize='-128' delay='-128'"},
};
const close_case& longest_close_case = close_cases[13];

step step_leaving(const close_case& c) {
  step s;
  s.valid = c.valid;
  s.type = c.type;
  s.dsize = c.dsize;
  s.delay = c.delay;
  return s;
}

TEST(CloseText, ComposesTheFieldsTheDecoderLeft) {
  ASSERT_EQ(strlen(longest_close_case.text), 49u);
  // One buffer for all, as in a call: forwards, then backwards so that
  // short texts follow the longest one.
  char close_text[close_text_size];
  memset(close_text, '#', sizeof close_text);
  const size_t count = sizeof close_cases / sizeof close_cases[0];
  for (size_t n = 0; n < 2 * count; ++n) {
    const close_case& c = close_cases[n < count ? n : 2 * count - 1 - n];
    disassemble_info info;
    memset(&info, 0, sizeof info);
    info.insn_info_valid = static_cast<char>(c.valid);
    memcpy(&info.insn_type, &c.type, sizeof c.type);
    info.data_size = static_cast<char>(c.dsize);
    info.branch_delay_insns = static_cast<char>(c.delay);
    EXPECT_STREQ(compose_close_text(&info, close_text), c.text)
        << "valid " << int{c.valid} << " type " << c.type << " dsize "
        << int{c.dsize} << " delay " << int{c.delay};
  }
}

TEST_F(StandIn, CloseEventsCarryWhatEachDecoderCallReported) {
  decoder.script.push_back(step{});  // the dry run
  std::vector<std::string> expected = {"insns 0x5000", "mach i386:x86-64"};
  uintptr_t pc = 0x5000;
  for (const close_case& c : close_cases) {
    decoder.script.push_back(step_leaving(c));
    expected.push_back("insn " + hex(pc));
    expected.push_back(std::string(c.text) + " " + hex(++pc));
  }
  std::vector<unsigned char> code(decoder.script.size() - 1, 0x90);
  EXPECT_EQ(decode(0x5000, pc, code, nullptr), pc);
  EXPECT_EQ(transcript(host), expected);
}

TEST_F(StandIn, TagRendererWritesTheAttributesIntoTheDoneTag) {
  decoder.script = {step{}, step_leaving(close_cases[10]), step{},
                    step_leaving(longest_close_case)};
  FILE* tags = tmpfile();
  ASSERT_NE(tags, nullptr);
  std::vector<unsigned char> code(3, 0x90);
  decode_instructions_virtual(0x5000, 0x5003, code.data(), code.size(),
                              nullptr, tags, recorder::on_print, &host,
                              nullptr, 0);
  EXPECT_EQ(file_text(tags),
            "<dis:insns><dis:mach name='i386:x86-64'>"
            "<dis:insn><dis:insn_done type='jsr' dsize='-1'/></dis:insn>"
            "<dis:insn></dis:insn>"
            "<dis:insn><dis:insn_done type='condbranch' dsize='-128' "
            "delay='-128'/></dis:insn>");
  fclose(tags);
}

// ---------------------------------------------------------------------------
// Binding and the dry run

TEST(StandInLookup, WithoutAScriptTheLibrarysDecoderIsBound) {
  recorder host;
  std::vector<unsigned char> code = {0x90};
  decode_instructions_virtual(0x1000, 0x1001, code.data(), code.size(),
                              recorder::on_event, &host, recorder::on_print,
                              &host, nullptr, 0);
  EXPECT_EQ(host.printed(), "nop");
}

struct binding_case {
  const char* options;
  enum bfd_architecture arch;
  unsigned long mach;
  const char* decoder_options;  // null: none handed to the decoder
};

std::ostream& operator<<(std::ostream& out, const binding_case& b) {
  return out << (b.options != nullptr ? '"' + std::string(b.options) + '"'
                                      : std::string("null"));
}

class Binding : public StandIn,
                public ::testing::WithParamInterface<binding_case> {};

// The info record the decoder gets, in the dry run and in the real calls.
TEST_P(Binding, FillsTheInfoRecordTheDecoderSees) {
  const binding_case& b = GetParam();
  std::vector<unsigned char> code = {0x90, 0x90};
  decode(0x7000, 0x7002, code, b.options);

  ASSERT_EQ(decoder.lookups.size(), 1u);
  EXPECT_EQ(decoder.lookups[0].arch, b.arch);
  EXPECT_EQ(decoder.lookups[0].mach, b.mach);
  EXPECT_FALSE(decoder.lookups[0].big);

  ASSERT_EQ(decoder.calls.size(), 3u);
  EXPECT_EQ(decoder.calls[0].bytes_per_line, 0);
  for (size_t i = 0; i < decoder.calls.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "dry run" : "real call " + std::to_string(i));
    const seen& c = decoder.calls[i];
    const bool dry = i == 0;
    EXPECT_TRUE(c.fprintf_func ==
                (dry ? print_to_dev_null : forward_plain));
    EXPECT_TRUE(c.fprintf_styled_func ==
                (dry ? print_styled_to_dev_null : forward_styled));
    EXPECT_TRUE(c.read_memory_func ==
                (dry ? read_zero_data_only : tovix_read_memory_func));
    EXPECT_TRUE(c.print_address_func == tovix_print_address_func);
    EXPECT_TRUE(c.memory_error_func == tovix_memory_error_func);
    // The record leads back to this call's context, which is also what
    // the decoder's printers get as their stream.
    EXPECT_NE(c.application_data, nullptr);
    EXPECT_EQ(c.stream, c.application_data);
    EXPECT_EQ(c.context_range_start, 0x7000u);
    EXPECT_EQ(c.context_code_buffer, code.data());
    EXPECT_EQ(c.flavour, bfd_target_unknown_flavour);
    EXPECT_EQ(c.arch, b.arch);
    EXPECT_EQ(c.mach, b.mach);
    EXPECT_EQ(c.endian, BFD_ENDIAN_LITTLE);
    EXPECT_EQ(c.display_endian, BFD_ENDIAN_LITTLE);
    EXPECT_EQ(c.endian_code, BFD_ENDIAN_UNKNOWN);
    EXPECT_EQ(c.octets_per_byte, 1u);
    EXPECT_EQ(c.skip_zeroes, 16u);
    EXPECT_EQ(c.skip_zeroes_at_end, 7u);
    EXPECT_FALSE(c.needs_relocs);
    if (b.decoder_options == nullptr) {
      EXPECT_EQ(c.options, nullptr);
    } else {
      EXPECT_EQ(c.options, c.context_decoder_options);
      EXPECT_EQ(c.options_text, b.decoder_options);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    OptionStrings, Binding,
    ::testing::Values(
        binding_case{nullptr, bfd_arch_i386, bfd_mach_x86_64, nullptr},
        binding_case{"", bfd_arch_i386, bfd_mach_x86_64, "att,"},
        binding_case{"intel", bfd_arch_i386, bfd_mach_x86_64, "att,intel"},
        binding_case{"mach=i386,suffix", bfd_arch_i386, bfd_mach_i386_i386,
                     "att,suffix"},
        binding_case{"mach=i8086", bfd_arch_i386, bfd_mach_i386_i8086, "att"},
        binding_case{"mach=I386:X86-64:INTEL,intel", bfd_arch_i386,
                     bfd_mach_x86_64_intel_syntax, "att,intel"},
        binding_case{"mach=i386:x64-32", bfd_arch_i386, bfd_mach_x64_32,
                     "att"},
        binding_case{"mach=iamcu", bfd_arch_iamcu, bfd_mach_i386_iamcu,
                     "att"}));

TEST_F(StandIn, NoDecoderMeansNoDryRun) {
  std::vector<unsigned char> code = {0x90};
  tovix_test::captured_fd err(2);  // the help's decoder option list
  for (const char* options : {"mach=x86-64", "mach=plugin"}) {
    SCOPED_TRACE(options);
    host.log.clear();
    decoder.lookups.clear();
    EXPECT_EQ(decode(0x7000, 0x7001, code, options), 0x7000u);
    ASSERT_EQ(decoder.lookups.size(), 1u);
    EXPECT_FALSE(decoder.lookups[0].found);
    EXPECT_TRUE(decoder.calls.empty());
    std::vector<std::string> expected = {"insns", "mach name='%s'", "/insns"};
    EXPECT_EQ(host.event_texts(), expected);
  }
}

// The dry run is the first decoder call, at address 0, before anything
// reaches the host; its reads see zeros wherever they point, its text goes
// nowhere, and the real calls then read the host's buffer and print to it.
TEST_F(StandIn, DryRunIsOneSilentCallAtAddressZeroBeforeAnyEvent) {
  const uintptr_t start = 0x7f0000001000;
  step dry;
  dry.reads = step::reads_list{{0, 1}, {1, 1}, {0, 4}, {start, 3}, {0, 0}};
  dry.plain_text = "dry plain";
  dry.styled_text = "dry styled";
  dry.bytes_per_line = 7;
  dry.result = 2;
  step first;
  first.reads = step::reads_list{{0, 2}};
  first.plain_text = "first";
  first.styled_text = "-styled";
  step second;
  second.reads = step::reads_list{{0, 1}, {0, 0}};
  second.styled_text = "second";
  decoder.script = {dry, first, second};

  std::vector<unsigned char> code = {0x11, 0x22};
  EXPECT_EQ(decode(start, start + 2, code, "intel"), start + 2);

  ASSERT_EQ(decoder.calls.size(), 3u);
  const seen& d = decoder.calls[0];
  EXPECT_EQ(d.address, 0u);
  EXPECT_EQ(d.host_entries_before, 0u);
  const std::vector<std::vector<unsigned char>> zeros = {
      {0, 0xaa}, {0, 0xaa}, {0, 0, 0, 0, 0xaa}, {0, 0, 0, 0xaa}, {0xaa}};
  EXPECT_EQ(d.read_bytes, zeros);
  EXPECT_EQ(d.read_status, std::vector<int>(5, 0));
  EXPECT_EQ(d.print_results, std::vector<int>(2, 0));

  // The loop starts at the range, whatever length the dry run returned.
  EXPECT_EQ(decoder.calls[1].address, start);
  EXPECT_EQ(decoder.calls[1].host_entries_before, 4u);
  const std::vector<std::vector<unsigned char>> first_bytes = {
      {0x11, 0x22, 0xaa}};
  EXPECT_EQ(decoder.calls[1].read_bytes, first_bytes);
  EXPECT_EQ(decoder.calls[1].read_status, std::vector<int>{0});
  const std::vector<std::vector<unsigned char>> second_bytes = {{0x22, 0xaa},
                                                                 {0xaa}};
  EXPECT_EQ(decoder.calls[2].read_bytes, second_bytes);

  std::vector<std::string> expected = {
      "insns " + hex(start),     "mach i386:x86-64",
      "format bytes-per-line='%p'/ 0x7",
      "insn " + hex(start),      "print first",
      "print -styled",           "/insn " + hex(start + 1),
      "insn " + hex(start + 1),  "print second",
      "/insn " + hex(start + 2)};
  EXPECT_EQ(transcript(host), expected);
}

// Everything the decoder prints in the dry run is dropped, the plug-in's
// own fallback texts included; only the address offer reaches the host, as
// the address printer stays the plug-in's.  The same actions in a real
// call reach the host.
TEST_F(StandIn, DryRunTextIsDiscardedButAddressesAreStillOffered) {
  step noisy;
  noisy.plain_text = "plain";
  noisy.styled_text = "styled";
  noisy.print_address = true;
  noisy.address = 0x1234;
  noisy.memory_errors = {5, 1};
  decoder.script = {noisy, noisy};

  std::vector<unsigned char> code = {0x90};
  decode(0x6000, 0x6001, code, nullptr);
  std::vector<std::string> expected = {
      "addr/ 0x1234",
      "insns 0x6000",
      "mach i386:x86-64",
      "insn 0x6000",
      "print plain",
      "print styled",
      "addr/ 0x1234",
      "print 0x0000000000001234",
      "print Address 0x0000000000006000 is out of bounds.\n",
      "print Unknown error 1\n",
      "/insn 0x6001"};
  EXPECT_EQ(transcript(host), expected);
  EXPECT_EQ(decoder.calls[0].print_results, std::vector<int>(2, 0));
}

class DryRunResult : public StandIn,
                     public ::testing::WithParamInterface<int> {};

TEST_P(DryRunResult, IsIgnored) {
  step dry;
  dry.result = GetParam();
  decoder.script = {dry};
  std::vector<unsigned char> code = {0x90, 0x90};
  EXPECT_EQ(decode(0x6000, 0x6002, code, nullptr), 0x6002u);
  std::vector<std::string> expected = {"insns 0x6000", "mach i386:x86-64",
                                       "insn 0x6000",  "/insn 0x6001",
                                       "insn 0x6001",  "/insn 0x6002"};
  EXPECT_EQ(transcript(host), expected);
  ASSERT_EQ(decoder.calls.size(), 3u);
  EXPECT_EQ(decoder.calls[1].address, 0x6000u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, DryRunResult,
                         ::testing::Values(0, -1, INT_MIN, 2, 100));

class FailedDecode : public StandIn,
                     public ::testing::WithParamInterface<int> {};

// A result of 0 fails the call exactly as a negative one does: no close
// event, no line break, "/insns" at the instruction, which is the result.
TEST_P(FailedDecode, EndsTheCallAtTheInstruction) {
  step failing;
  failing.result = GetParam();
  decoder.script = {step{}, step{}, failing};
  std::vector<unsigned char> code(4, 0x90);
  EXPECT_EQ(decode(0x6000, 0x6004, code, nullptr, 1), 0x6001u);
  std::vector<std::string> expected = {
      "insns 0x6000", "mach i386:x86-64", "insn 0x6000", "/insn 0x6001",
      "print \n",     "insn 0x6001",      "/insns 0x6001"};
  EXPECT_EQ(transcript(host), expected);
  EXPECT_EQ(decoder.calls.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Results, FailedDecode,
                         ::testing::Values(0, -1, INT_MIN));

// Every real call starts with the four per-instruction fields at zero, so
// a call that reports nothing closes with a plain "/insn" whatever the dry
// run or the instruction before left there.
TEST_F(StandIn, PerInstructionFieldsStartAtZeroForEveryRealCall) {
  step untouched;
  untouched.leave_fields = true;
  decoder.script = {step_leaving(close_cases[7]), untouched,
                    step_leaving(longest_close_case), untouched};
  std::vector<unsigned char> code(3, 0x90);
  decode(0x6000, 0x6003, code, nullptr);

  ASSERT_EQ(decoder.calls.size(), 4u);
  for (size_t i = 1; i < decoder.calls.size(); ++i) {
    SCOPED_TRACE("real call " + std::to_string(i));
    EXPECT_EQ(decoder.calls[i].valid, 0);
    EXPECT_EQ(decoder.calls[i].type, 0u);
    EXPECT_EQ(decoder.calls[i].dsize, 0);
    EXPECT_EQ(decoder.calls[i].delay, 0);
  }
  std::vector<std::string> expected = {
      "/insn", "/insn type='condbranch' dsize='-128' delay='-128'", "/insn"};
  std::vector<std::string> closes;
  for (const std::string& text : host.event_texts())
    if (text.compare(0, 5, "/insn") == 0) closes.push_back(text);
  EXPECT_EQ(closes, expected);
}

struct layout_case {
  int bytes_per_line;  // what the dry run stores; 0: it stores nothing
  const char* event;   // the format event's argument, or null for none
};

std::ostream& operator<<(std::ostream& out, const layout_case& c) {
  return out << c.bytes_per_line;
}

class DryRunLayout : public StandIn,
                     public ::testing::WithParamInterface<layout_case> {};

// The format event carries what the dry run stored, sign-extended; an
// empty range still has its dry run.
TEST_P(DryRunLayout, GivesTheFormatEvent) {
  step dry;
  dry.bytes_per_line = GetParam().bytes_per_line;
  decoder.script = {dry};
  std::vector<unsigned char> code = {0x90};
  EXPECT_EQ(decode(0x6000, 0x6000, code, ""), 0x6000u);
  EXPECT_EQ(decoder.calls.size(), 1u);
  std::vector<std::string> expected = {"insns 0x6000", "mach i386:x86-64"};
  if (GetParam().event != nullptr) expected.push_back(GetParam().event);
  EXPECT_EQ(transcript(host), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DryRunLayout,
    ::testing::Values(
        layout_case{0, nullptr},
        layout_case{7, "format bytes-per-line='%p'/ 0x7"},
        layout_case{8, "format bytes-per-line='%p'/ 0x8"},
        layout_case{-1, "format bytes-per-line='%p'/ 0xffffffffffffffff"}));

}  // namespace
