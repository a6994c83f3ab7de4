// What the close event of a real instruction says about it: the installed
// decoder reports a kind for direct branches, direct calls and conditional
// branches only, and never a data size or delay slots.
#include "corpus.h"
#include "host.h"

#include <map>

using namespace tovix_test;

namespace {

// One row of the table: an instruction, how it is decoded and what must come out. A null options
// pointer goes to the decoder as it stands. The close text is compared whole, so an extra
// attribute such as a data size fails the row too.
struct kind_case {
  const char* name;
  std::vector<unsigned char> code;  // one instruction, at 0x401000
  const char* options;
  const char* text;   // as printed, addresses declined by the host
  const char* close;  // its close event
};

// GoogleTest prints a failing parameter through this operator, which it finds because it sits in
// the same namespace as the type. Without it the message would show the struct as raw bytes.
std::ostream& operator<<(std::ostream& out, const kind_case& c) {
  return out << c.name;
}

class InstructionKind : public ::testing::TestWithParam<kind_case> {};

TEST_P(InstructionKind, CloseEventReportsWhatTheDecoderKnows) {
  const kind_case& c = GetParam();
  recorder r;
  const uintptr_t start = 0x401000;
  // Stopping exactly behind the code shows that the row's bytes made up the whole instruction:
  // five bytes of a call starting at 0x401000 must end at 0x401005.
  EXPECT_EQ(decode_recorded(r, c.code, start, c.options),
            start + c.code.size());
  EXPECT_EQ(r.printed(), c.text);
  std::vector<std::string> closes;
  // The five-character prefix also matches "/insns", the event that follows an out-of-bounds
  // report. The comparison with a one-element list therefore fails on such an event as well as on
  // a second instruction.
  for (const std::string& text : r.event_texts())
    if (text.compare(0, 5, "/insn") == 0) closes.push_back(text);
  EXPECT_EQ(closes, std::vector<std::string>{c.close});
}

// Complete event texts, shared by the table and the tests below. The last of them carries no type
// attribute, which is how an instruction without a reported kind closes.
const char* const jsr = "/insn type='jsr'";
const char* const branch = "/insn type='branch'";
const char* const condbranch = "/insn type='condbranch'";
const char* const plain = "/insn";

// Relative targets count from the end of the instruction. Five bytes with displacement 0 give
// 0x401005; the two-byte loop with 0xfe, which is -2, gives 0x401002 - 2 = 0x401000, and the
// three-byte jecxz gives 0x401001. The 0x66 prefix on a call cuts the target to 16 bits, so
// 0x401004 is shown as 0x1004. RIP-relative operands follow the same rule: six bytes with
// displacement 0 refer to 0x401006.
INSTANTIATE_TEST_SUITE_P(
    Decoder, InstructionKind,
    ::testing::Values(
        // Direct calls and jumps, with the target in the instruction.
        kind_case{"CallRel32", {0xe8, 0, 0, 0, 0}, nullptr,
                  "call   0x0000000000401005", jsr},
        kind_case{"CallRel16", {0x66, 0xe8, 0, 0}, nullptr,
                  "callw  0x0000000000001004", jsr},
        kind_case{"BndCall", {0xf2, 0xe8, 0, 0, 0, 0}, nullptr,
                  "bnd call 0x0000000000401006", jsr},
        kind_case{"JmpRel32", {0xe9, 0, 0, 0, 0}, nullptr,
                  "jmp    0x0000000000401005", branch},
        kind_case{"JmpRel8", {0xeb, 0x00}, nullptr,
                  "jmp    0x0000000000401002", branch},
        kind_case{"JeRel8", {0x74, 0x00}, nullptr,
                  "je     0x0000000000401002", condbranch},
        kind_case{"JneRel32", {0x0f, 0x85, 0, 0, 0, 0}, nullptr,
                  "jne    0x0000000000401006", condbranch},
        kind_case{"Loop", {0xe2, 0xfe}, nullptr,
                  "loop   0x0000000000401000", condbranch},
        kind_case{"Loope", {0xe1, 0xfe}, nullptr,
                  "loope  0x0000000000401000", condbranch},
        kind_case{"Loopne", {0xe0, 0xfe}, nullptr,
                  "loopne 0x0000000000401000", condbranch},
        kind_case{"Jrcxz", {0xe3, 0xfe}, nullptr,
                  "jrcxz  0x0000000000401000", condbranch},
        kind_case{"Jecxz", {0x67, 0xe3, 0xfe}, nullptr,
                  "jecxz  0x0000000000401001", condbranch},
        kind_case{"CallRel32In32BitMode", {0xe8, 0, 0, 0, 0}, "mach=i386",
                  "call   0x0000000000401005", jsr},
        kind_case{"JeIn32BitMode", {0x74, 0x00}, "mach=i386",
                  "je     0x0000000000401002", condbranch},
        kind_case{"CallInIntelSyntax", {0xe8, 0, 0, 0, 0}, "intel",
                  "call   0x0000000000401005", jsr},
        // Returns, far transfers and indirect ones: nothing reported (the
        // decoder sets a kind for an indirect call or jump but leaves the
        // valid flag clear).
        kind_case{"Ret", {0xc3}, nullptr, "ret", plain},
        kind_case{"RetImm16", {0xc2, 0x08, 0x00}, nullptr, "ret    $0x8",
                  plain},
        kind_case{"BndRet", {0xf2, 0xc3}, nullptr, "bnd ret", plain},
        kind_case{"Lret", {0xcb}, nullptr, "lret", plain},
        kind_case{"Iret", {0xcf}, nullptr, "iret", plain},
        kind_case{"CallRegister", {0xff, 0xd0}, nullptr, "call   *%rax",
                  plain},
        kind_case{"CallMemory", {0xff, 0x10}, nullptr, "call   *(%rax)",
                  plain},
        kind_case{"CallRipRelative", {0xff, 0x15, 0, 0, 0, 0}, nullptr,
                  "call   *0x0(%rip)        # 0x0000000000401006", plain},
        kind_case{"JmpRegister", {0xff, 0xe0}, nullptr, "jmp    *%rax",
                  plain},
        kind_case{"JmpRipRelative", {0xff, 0x25, 0, 0, 0, 0}, nullptr,
                  "jmp    *0x0(%rip)        # 0x0000000000401006", plain},
        kind_case{"LcallMemory", {0xff, 0x1d, 0, 0, 0, 0}, nullptr,
                  "lcall  *0x0(%rip)        # 0x0000000000401006", plain},
        kind_case{"LjmpDirectIn32BitMode", {0xea, 0x20, 0, 0, 0, 0x10, 0},
                  "mach=i386", "ljmp   $0x10,$0x20", plain},
        kind_case{"LcallDirectIn32BitMode", {0x9a, 0x20, 0, 0, 0, 0x10, 0},
                  "mach=i386", "lcall  $0x10,$0x20", plain},
        kind_case{"CallMemoryInIntelSyntax", {0xff, 0x10}, "intel",
                  "call   QWORD PTR [rax]", plain},
        // Memory operands: no data size, no data reference.
        kind_case{"Load", {0x8b, 0x07}, nullptr, "mov    (%rdi),%eax", plain},
        kind_case{"Store", {0x89, 0x07}, nullptr, "mov    %eax,(%rdi)",
                  plain},
        kind_case{"StoreImmediate", {0xc7, 0x00, 1, 0, 0, 0}, nullptr,
                  "movl   $0x1,(%rax)", plain},
        kind_case{"LoadAbsolute", {0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0},
                  nullptr, "mov    0x0,%rax", plain},
        kind_case{"PushMemory", {0xff, 0x30}, nullptr, "push   (%rax)",
                  plain},
        kind_case{"RepMovsb", {0xf3, 0xa4}, nullptr,
                  "rep movsb %ds:(%rsi),%es:(%rdi)", plain},
        // Everything else.
        kind_case{"Add", {0x48, 0x01, 0xc8}, nullptr, "add    %rcx,%rax",
                  plain},
        kind_case{"Nop", {0x90}, nullptr, "nop", plain},
        kind_case{"Syscall", {0x0f, 0x05}, nullptr, "syscall", plain},
        kind_case{"Int3", {0xcc}, nullptr, "int3", plain},
        kind_case{"Ud2", {0x0f, 0x0b}, nullptr, "ud2", plain},
        kind_case{"Invalid", {0x06}, nullptr, "(bad)", plain}),
    [](const ::testing::TestParamInfo<kind_case>& info) {
      // The name becomes part of the test's name, so it has to be unique in the table and made of
      // letters, digits and underscores.
      return std::string(info.param.name);
    });

// For an instruction that the buffer cuts short the decoder shows one byte
// and leaves its per-instruction fields as they were: what the call before
// it reported must not show up again.
TEST(InstructionKinds, NothingCarriesOverToACutInstruction) {
  recorder r;
  const uintptr_t start = 0x401000;
  // The call takes five bytes and reports a kind; the sixth byte, 0x0f, opens a longer opcode
  // whose next byte lies outside the buffer. It still counts as one byte decoded, hence the stop
  // at start + 6.
  EXPECT_EQ(decode_recorded(r, {0xe8, 0, 0, 0, 0, 0x0f}, start, nullptr),
            start + 6);
  std::vector<std::string> closes;
  for (const std::string& text : r.event_texts())
    if (text.compare(0, 5, "/insn") == 0) closes.push_back(text);
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(closes, (std::vector<std::string>{jsr, plain}));
  // No newline separates the two instructions here, so their texts run together.
  EXPECT_EQ(r.printed(), "call   0x0000000000401005.byte 0xf");
}

// Decodes a call followed by a ret, so that the kind must appear for the first instruction and be
// gone again for the second.
TEST(InstructionKinds, TagRendererShowsTheReportedKind) {
  FILE* tags = tmpfile();
  ASSERT_NE(tags, nullptr);
  recorder r;
  std::vector<unsigned char> code = {0xe8, 0, 0, 0, 0, 0xc3};
  // A null event callback with a stream selects the built-in tag renderer. The printed text goes
  // to the recorder instead, which leaves nothing but tags in the file.
  lib().decode_virtual(0x401000, 0x401006, code.data(), code.size(), nullptr,
                       tags, recorder::on_print, &r, nullptr, 0);
  // The ret closes without an insn_done tag, since no kind was reported for it. No closing insns
  // tag follows, because the range was decoded to its end without a failure.
  EXPECT_EQ(file_text(tags),
            "<dis:insns><dis:mach name='i386:x86-64'>"
            "<dis:format bytes-per-line='0x7'/>"
            "<dis:insn><dis:addr/><dis:insn_done type='jsr'/></dis:insn>"
            "<dis:insn></dis:insn>");
  fclose(tags);
}

// Over real code the close events hold these four texts and no others.
TEST(InstructionKinds, RealCodeGetsOnlyTheThreeKinds) {
  std::vector<unsigned char> corpus = load_text_corpus();
  ASSERT_FALSE(corpus.empty());
  // Counts close events by their text. The plug-in takes plain function pointers, so the callbacks
  // are static and the object travels as the event stream.
  struct tally {
    std::map<std::string, size_t> closes;
    static void* on_event(void* stream, const char* event, void*) {
      // Leaves out "/insns", which shares the prefix. Reading the sixth character is within
      // bounds: once five have matched, it is at worst the terminator.
      if (strncmp(event, "/insn", 5) == 0 && event[5] != 's')
        ++static_cast<tally*>(stream)->closes[event];
      // Null declines an offered address, which the plug-in then prints itself.
      return nullptr;
    }
    static int on_print(void*, const char*, ...) { return 0; }
  } seen;
  const uintptr_t start = 0x10000000;
  // A single call covers the whole corpus. The print stream may be null because the callback
  // ignores it.
  lib().decode_virtual(start, start + corpus.size(), corpus.data(),
                       corpus.size(), tally::on_event, &seen,
                       tally::on_print, nullptr, nullptr, 0);
  std::vector<std::string> texts;
  for (const auto& counted : seen.closes) texts.push_back(counted.first);
  // Listed in the map's sorted order: the bare text is a prefix of the others and comes first,
  // then branch, condbranch and jsr. Each must occur at least once in the corpus; how often is not
  // checked.
  std::vector<std::string> expected = {plain, branch, condbranch, jsr};
  EXPECT_EQ(texts, expected);
}

}  // namespace
