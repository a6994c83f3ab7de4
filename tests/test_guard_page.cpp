// The host's buffer placed right against inaccessible memory: a page of
// code between two PROT_NONE pages, the code ending at the last byte of its
// page.  A read one byte past the buffer's end (or before its start) faults,
// so each case below shows that decoding right up to the end of the buffer
// stays inside it, in every build.
#include "corpus.h"
#include "host.h"

#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

using namespace tovix_test;

namespace {

using bytes = std::vector<unsigned char>;

constexpr uintptr_t kStart = 0x7f0000400000;

guarded_page& guarded() {
  static guarded_page page;
  return page;
}

// The lengths of the decoded instructions, from the "insn" and close events;
// also checks that every "insn" is closed or, last, failed with "/insns".
struct decoded {
  std::vector<uintptr_t> lengths;
  bool failed = false;
  uintptr_t failed_at = 0;
};

decoded lengths_of(const recorder& r) {
  decoded out;
  uintptr_t at = 0;
  bool open = false;
  for (const entry& e : r.events()) {
    if (e.text == "insn") {
      EXPECT_FALSE(open);
      at = e.arg;
      open = true;
    } else if (e.text == "/insns") {
      EXPECT_FALSE(out.failed);
      out.failed = true;
      out.failed_at = e.arg;
      open = false;
    } else if (e.text.compare(0, 5, "/insn") == 0) {
      EXPECT_TRUE(open);
      out.lengths.push_back(e.arg - at);
      open = false;
    }
  }
  EXPECT_FALSE(open) << "an \"insn\" without its close event";
  return out;
}

// Code at the end of the page, its buffer ending there too; the range may be
// shorter or longer than the buffer.
struct end_case {
  const char* name;
  bytes code;
  intptr_t range_minus_buffer;  // range length - buffer length
  std::vector<uintptr_t> lengths;
  bool fails;
};

const end_case end_cases[] = {
    {"CompleteLastInstruction", {0x48, 0x89, 0xe5, 0xc3}, 0, {3, 1}, false},
    // movabs $imm64,%rax cut after four of its ten bytes: "rex.W", then
    // ".byte 0xb8" (the imm32 of "mov" is cut too), then "add %eax,(%rdx)".
    {"InstructionCutByTheBufferEnd",
     {0x90, 0x48, 0xb8, 0x01, 0x02},
     0,
     {1, 1, 1, 2},
     false},
    {"LastByteAPrefixAlone", {0x48, 0x89, 0xe5, 0x66}, 0, {3, 1}, false},
    // The range runs 8 bytes past the buffer: the next instruction starts
    // outside it, which fails the call there.
    {"BufferShorterThanTheRange", {0x48, 0x89, 0xe5, 0xc3}, 8, {3, 1}, true},
    {"BufferShorterThanTheRangeByOne", {0x90, 0x90}, 1, {1, 1}, true},
    // The range ends inside the first instruction; the buffer holds it whole
    // up to the page end, so it is decoded whole.
    {"BufferLongerThanTheRange", {0x48, 0x89, 0xe5}, -2, {3}, false},
    {"BufferLongerThanTheRangeLastInstructionAtTheEnd",
     {0x90, 0x48, 0x89, 0xe5},
     -2,
     {1, 3},
     false},
};

void PrintTo(const end_case& c, std::ostream* os) { *os << c.name; }

class GuardPageEnd : public ::testing::TestWithParam<end_case> {};

TEST_P(GuardPageEnd, DecodesUpToTheLastByteWithoutReadingPastIt) {
  const end_case& c = GetParam();
  const unsigned char* code = guarded().at_end(c.code.data(), c.code.size());
  uintptr_t range = static_cast<uintptr_t>(
      static_cast<intptr_t>(c.code.size()) + c.range_minus_buffer);
  for (int newline : {0, 1}) {
    recorder r;
    void* stop = lib().decode_virtual(
        kStart, kStart + range, code, c.code.size(), recorder::on_event, &r,
        recorder::on_print, &r, nullptr, newline);
    decoded d = lengths_of(r);
    EXPECT_EQ(d.lengths, c.lengths) << r.printed();
    uintptr_t decoded_bytes = 0;
    for (uintptr_t length : d.lengths) decoded_bytes += length;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(stop), kStart + decoded_bytes);
    EXPECT_EQ(d.failed, c.fails);
    if (c.fails) {
      EXPECT_EQ(d.failed_at, kStart + c.code.size());
      EXPECT_NE(r.printed().find("is out of bounds."), std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuardPageEnd, ::testing::ValuesIn(end_cases),
    [](const ::testing::TestParamInfo<end_case>& info) {
      return std::string(info.param.name);
    });

// Instructions of up to 20 bytes, each cut after every length up to its
// own and placed at the page end; decoded with both entry points.
struct long_insn {
  const char* name;
  bytes code;
};

const long_insn long_insns[] = {
    // data16 (six times) cs nopw 0x0(%rax,%rax,1): the longest valid, 15.
    {"FifteenByteNop",
     {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00,
      0x00, 0x00, 0x00}},
    {"Movabs", {0x48, 0xb8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
    // vbroadcastss 0x12345678(%rax,%rcx,8),%xmm0 (VEX)
    {"Vex", {0xc4, 0xe2, 0x79, 0x18, 0x84, 0xc8, 0x78, 0x56, 0x34, 0x12}},
    // An EVEX prefix behind twelve operand-size prefixes: a "(bad)" that the
    // decoder reads to its 17th byte.
    {"BadBehindPrefixes",
     {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
      0x62, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66}},
};

void PrintTo(const long_insn& c, std::ostream* os) { *os << c.name; }

class GuardPageCut : public ::testing::TestWithParam<long_insn> {};

TEST_P(GuardPageCut, EveryCutDecodesToTheBufferEnd) {
  const bytes& whole = GetParam().code;
  for (size_t kept = 1; kept <= whole.size(); ++kept) {
    SCOPED_TRACE("first " + std::to_string(kept) + " bytes");
    bytes cut(whole.begin(), whole.begin() + static_cast<long>(kept));
    const unsigned char* code = guarded().at_end(cut.data(), cut.size());

    // Through a buffer, at the buffer's own address so that the texts of
    // the two entry points compare.
    uintptr_t start = reinterpret_cast<uintptr_t>(code);
    recorder r;
    void* stop = lib().decode_virtual(start, start + kept, code, kept,
                                      recorder::on_event, &r,
                                      recorder::on_print, &r, nullptr, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(stop), start + kept);
    decoded d = lengths_of(r);
    EXPECT_FALSE(d.failed);
    ASSERT_FALSE(d.lengths.empty());
    uintptr_t sum = 0;
    for (uintptr_t length : d.lengths) sum += length;
    EXPECT_EQ(sum, kept);

    // The same memory decoded in place.
    recorder in_place;
    void* end = const_cast<unsigned char*>(code) + kept;
    void* in_place_stop =
        lib().decode(const_cast<unsigned char*>(code), end, recorder::on_event,
                     &in_place, recorder::on_print, &in_place, nullptr);
    EXPECT_EQ(in_place_stop, end);
    EXPECT_EQ(in_place.printed(), r.printed());
    EXPECT_EQ(lengths_of(in_place).lengths, d.lengths);
  }
}

TEST(GuardPageCut, TheWholeFifteenByteInstructionIsOne) {
  const bytes& whole = long_insns[0].code;
  const unsigned char* code = guarded().at_end(whole.data(), whole.size());
  recorder r;
  lib().decode_virtual(kStart, kStart + whole.size(), code, whole.size(),
                       recorder::on_event, &r, recorder::on_print, &r, nullptr,
                       0);
  EXPECT_EQ(lengths_of(r).lengths, std::vector<uintptr_t>{15}) << r.printed();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuardPageCut, ::testing::ValuesIn(long_insns),
    [](const ::testing::TestParamInfo<long_insn>& info) {
      return std::string(info.param.name);
    });

// Real code filling the whole page between the two guards, cut out of the
// corpus at offsets that put the page's end inside different instructions;
// decoded in place and through a buffer, with every callback default.
TEST(GuardPageRealCode, AWholePageOfCodeBetweenTwoGuards) {
  static const std::vector<unsigned char> corpus = load_text_corpus();
  ASSERT_GT(corpus.size(), 64u * 4096u) << "no code corpus";
  guarded_page& g = guarded();
  unsigned char* page = g.page();
  FILE* sink = fopen("/dev/null", "w");
  ASSERT_NE(sink, nullptr);
  for (size_t slice = 0; slice < 48; ++slice) {
    size_t offset = slice * (corpus.size() / 48 - 7) + slice;
    if (offset + g.size() > corpus.size()) break;
    memcpy(page, corpus.data() + offset, g.size());
    SCOPED_TRACE("corpus offset " + std::to_string(offset));

    recorder r;
    void* stop = lib().decode(page, g.page_end(), recorder::on_event, &r,
                              recorder::on_print, &r, nullptr);
    EXPECT_EQ(stop, g.page_end());
    EXPECT_FALSE(lengths_of(r).failed);

    // Through a buffer, with the range's end one byte short of the page's
    // end and then past it; tags and text into FILEs.
    for (uintptr_t range : {g.size() - 1, g.size(), g.size() + 16}) {
      void* through_buffer =
          lib().decode_virtual(kStart, kStart + range, page, g.size(), nullptr,
                               sink, nullptr, sink, "intel", 1);
      uintptr_t result = reinterpret_cast<uintptr_t>(through_buffer);
      EXPECT_GE(result, kStart + (range < g.size() ? range : g.size()));
      EXPECT_LE(result, kStart + g.size());
    }
  }
  fclose(sink);
}

}  // namespace
