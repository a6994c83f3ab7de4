// The option string as a host sees its effects: what reached the decoder
// shows in the text it prints (syntax, mode, address and operand size,
// suffixes, mnemonics), the architecture chosen by "mach=" in the
// "mach name='%s'" event and in the complaint about an unknown name, and
// "help" in the help text.  Every call starts from the build-time option
// "att", so the decoder option text begins "att," (four characters) before
// the caller's first passed-on token.
#include "host.h"

#include <sys/mman.h>

using namespace tovix_test;

namespace {

// Four instructions whose text shows what the decoder was told.
const std::vector<unsigned char> kProbe = {
    0x89, 0xc8,  // register move: operand size, syntax, suffix
    0x8b, 0x00,  // load through a register: address size, mode
    0x50,        // push: mode
    0xde, 0xe9,  // x87 subtract-reverse-and-pop: AT&T or Intel mnemonics
};

using lines = std::vector<std::string>;

const lines kAtt64 = {"mov    %ecx,%eax", "mov    (%rax),%eax", "push   %rax",
                      "fsubrp %st,%st(1)"};
const lines kIntel64 = {"mov    eax,ecx", "mov    eax,DWORD PTR [rax]",
                        "push   rax", "fsubp  st(1),st"};
const lines kAtt32 = {"mov    %ecx,%eax", "mov    (%eax),%eax", "push   %eax",
                      "fsubrp %st,%st(1)"};
const lines kIntel32 = {"mov    eax,ecx", "mov    eax,DWORD PTR [eax]",
                        "push   eax", "fsubp  st(1),st"};
const lines kAtt16 = {"mov    %cx,%ax", "mov    (%bx,%si),%ax", "push   %ax",
                      "fsubrp %st,%st(1)"};
const lines kSuffix64 = {"movl   %ecx,%eax", "movl   (%rax),%eax",
                         "pushq  %rax", "fsubrp %st,%st(1)"};
const lines kSuffix32 = {"movl   %ecx,%eax", "movl   (%eax),%eax",
                         "pushl  %eax", "fsubrp %st,%st(1)"};

const char kHelpHeader[] = "tovix output options:\n";
const char kDefaultMach[] = "i386:x86-64";

// What one call showed.
struct outcome {
  lines text;             // the instruction text, one instruction a line
  std::string mach;       // the argument of "mach name='%s'"
  int helps = 0;          // help texts printed
  std::string complaint;  // the "bad mach=%s" line as printed, if any
  uintptr_t stop = 0;
};

lines split_lines(const std::string& text) {
  lines out;
  size_t from = 0;
  for (size_t nl; (nl = text.find('\n', from)) != std::string::npos;
       from = nl + 1) {
    out.push_back(text.substr(from, nl - from));
  }
  if (from < text.size()) out.push_back(text.substr(from));
  return out;
}

outcome outcome_of(const recorder& r, uintptr_t stop) {
  outcome o;
  o.stop = stop;
  bool events_started = false;
  std::string text;
  for (const entry& e : r.log) {
    if (e.kind == entry::event) {
      events_started = true;
      if (e.text == "mach name='%s'")
        o.mach = reinterpret_cast<const char*>(e.arg);
      continue;
    }
    if (events_started) {
      text += e.text;
    } else if (e.format == kHelpHeader) {
      ++o.helps;
    } else if (e.format == "bad mach=%s") {
      o.complaint = e.text;
    }
  }
  o.text = split_lines(text);
  return o;
}

// Decodes `code` at 0x1000 with a line break after each instruction.  The
// decoder's part of any help goes to standard error, held here.
outcome decode_with(const char* options,
                    const std::vector<unsigned char>& code = kProbe) {
  recorder r;
  captured_fd err(2);
  uintptr_t stop = decode_recorded(r, code, 0x1000, options, 1);
  return outcome_of(r, stop);
}

// A text of `n` characters that the decoder recognises no word in.
std::string filler(size_t n) { return std::string(n, 'z'); }

struct word_case {
  const char* options;  // null: no option string at all
  lines text;
  const char* mach;
  int helps;
};

// The worked examples and the decoder's words, each as the text it yields.
const word_case kWordCases[] = {
    {nullptr, kAtt64, kDefaultMach, 0},
    {"", kAtt64, kDefaultMach, 0},
    {",", kAtt64, kDefaultMach, 0},
    {",,", kAtt64, kDefaultMach, 0},
    {"intel", kIntel64, kDefaultMach, 0},
    {"intel,att", kAtt64, kDefaultMach, 0},
    {"att,intel", kIntel64, kDefaultMach, 0},
    {"help,mach=i386,tovix-debug,suffix", kSuffix32, "i386", 1},
    {"mach=i386,mach=", kAtt64, kDefaultMach, 0},
    {"mach=i386,mach=i386:x86-64", kAtt64, kDefaultMach, 0},
    {"mach=i386:x86-64,mach=i386", kAtt32, "i386", 0},
    {"tovix-", kAtt64, kDefaultMach, 0},
    {"tovix", kAtt64, kDefaultMach, 0},
    // Options that go on after the prefix never reach the decoder.
    {"tovix-intel", kAtt64, kDefaultMach, 0},
    {"tovix-i386", kAtt64, kDefaultMach, 0},
    {"tovix-suffix,tovix-data16", kAtt64, kDefaultMach, 0},
    // Mode words change the decoder alone, not the architecture named.
    {"i386", kAtt32, kDefaultMach, 0},
    {"i8086", kAtt16, kDefaultMach, 0},
    {"mach=i386", kAtt32, "i386", 0},
    {"mach=i386,x86-64", kAtt64, "i386", 0},
    {"mach=i8086", kAtt16, "i8086", 0},
    {"mach=i8086,i386", kAtt32, "i8086", 0},
    {"mach=i386,intel", kIntel32, "i386", 0},
    // The build-time "att" reaches the decoder with any option string and
    // overrides the Intel syntax that these architectures default to.
    {"mach=i386:x86-64:intel", kAtt64, "i386:x86-64:intel", 0},
    {"mach=i386:x86-64:intel,intel", kIntel64, "i386:x86-64:intel", 0},
    {"mach=i386:intel", kAtt32, "i386:intel", 0},
    {"suffix", kSuffix64, kDefaultMach, 0},
    {"i386,suffix", kSuffix32, kDefaultMach, 0},
    {"suffix,i386", kSuffix32, kDefaultMach, 0},  // a mode word keeps it
    {"addr32", {"mov    %ecx,%eax", "mov    (%eax),%eax", "push   %rax",
                "fsubrp %st,%st(1)"}, kDefaultMach, 0},
    {"addr32,x86-64", kAtt64, kDefaultMach, 0},  // a mode word undoes it
    {"i386,addr16", {"mov    %ecx,%eax", "mov    (%bx,%si),%eax",
                     "push   %eax", "fsubrp %st,%st(1)"}, kDefaultMach, 0},
    {"i8086,addr32", {"mov    %cx,%ax", "mov    (%eax),%ax", "push   %ax",
                      "fsubrp %st,%st(1)"}, kDefaultMach, 0},
    {"data16", {"mov    %cx,%ax", "mov    (%rax),%ax", "push   %ax",
                "fsubrp %st,%st(1)"}, kDefaultMach, 0},
    {"data16,i386", kAtt32, kDefaultMach, 0},
    {"i8086,data32", {"mov    %ecx,%eax", "mov    (%bx,%si),%eax",
                      "push   %eax", "fsubrp %st,%st(1)"}, kDefaultMach, 0},
    // Words are matched by the beginning of a token, case-sensitively.
    {"intelx", kIntel64, kDefaultMach, 0},
    {"intel-mnemonic", kIntel64, kDefaultMach, 0},
    {"intel-mnemonic,att", {"mov    %ecx,%eax", "mov    (%rax),%eax",
                            "push   %rax", "fsubp  %st,%st(1)"},
     kDefaultMach, 0},
    {"intel,att-mnemonic", kAtt64, kDefaultMach, 0},
    {"inte", kAtt64, kDefaultMach, 0},
    {"INTEL", kAtt64, kDefaultMach, 0},
    {" intel", kAtt64, kDefaultMach, 0},
    {"mach", kAtt64, kDefaultMach, 0},
    {"MACH=i386", kAtt64, kDefaultMach, 0},
    {"mach:i386", kAtt64, kDefaultMach, 0},
};

TEST(OptionString, WhatReachesTheDecoderShowsInItsText) {
  for (const word_case& c : kWordCases) {
    SCOPED_TRACE(c.options != nullptr ? std::string("\"") + c.options + "\""
                                      : std::string("null"));
    outcome o = decode_with(c.options);
    EXPECT_EQ(o.text, c.text);
    EXPECT_EQ(o.mach, c.mach);
    EXPECT_EQ(o.helps, c.helps);
    EXPECT_EQ(o.complaint, "");
    EXPECT_EQ(o.stop, 0x1000u + kProbe.size());
  }
}

TEST(OptionString, NullOptionStringDecodesDefault64BitAtt) {
  // Through the other entry point as well, over the host's own memory.
  recorder r;
  void* stop = lib().decode(const_cast<unsigned char*>(kProbe.data()),
                            const_cast<unsigned char*>(kProbe.data()) +
                                kProbe.size(),
                            recorder::on_event, &r, recorder::on_print, &r,
                            nullptr);
  EXPECT_EQ(stop, static_cast<const void*>(kProbe.data() + kProbe.size()));
  EXPECT_EQ(r.printed(),
            "mov    %ecx,%eaxmov    (%rax),%eaxpush   %raxfsubrp %st,%st(1)");
}

// The instruction-set choice and the mnemonic choice last for one call.
void isa_and_mnemonic_choices_do_not_outlive_their_call() {
  // A 16-bit call: a prefixed call on AMD64, a lone prefix on Intel 64.
  const std::vector<unsigned char> call16 = {0x66, 0xe8, 0x00, 0x00};
  EXPECT_EQ(decode_with("intel64", call16).text.at(0), "data16");
  EXPECT_EQ(decode_with(nullptr, call16).text,
            lines{"callw  0x0000000000001004"});
  EXPECT_EQ(decode_with("", call16).text, lines{"callw  0x0000000000001004"});
  EXPECT_EQ(decode_with("intel64,amd64", call16).text,
            lines{"callw  0x0000000000001004"});
  EXPECT_EQ(decode_with("amd64,intel64", call16).text.at(0), "data16");

  EXPECT_EQ(decode_with("intel-mnemonic,att").text.at(3), "fsubp  %st,%st(1)");
  EXPECT_EQ(decode_with(nullptr).text, kAtt64);
  EXPECT_EQ(decode_with("intel-mnemonic").text, kIntel64);
  EXPECT_EQ(decode_with("").text, kAtt64);
}

TEST(OptionString, DecoderChoicesDoNotOutliveTheirCall) {
  TOVIX_IN_FRESH_PROCESS(isa_and_mnemonic_choices_do_not_outlive_their_call());
}

TEST(OptionString, HelpIsTheWholeTokenOnly) {
  const struct {
    const char* options;
    int helps;
  } cases[] = {
      {"help", 1},           {"help,help", 2},   {",help,,help,", 2},
      {"intel,help", 1},     {"HELP", 0},        {" help", 0},
      {"help ", 0},          {"helpme", 0},      {"hel", 0},
      {"tovix-help", 0},     {"mach=i386,help", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    outcome o = decode_with(c.options);
    EXPECT_EQ(o.helps, c.helps);
    EXPECT_EQ(o.complaint, "");
    EXPECT_EQ(o.text.size(), 4u);  // decoding went on as usual
  }
}

// The complaint about an unknown name shows what "mach=" stored.
TEST(OptionString, MachNameIsTheLastOneCutTo63Characters) {
  // Names whose every position can be told apart.
  auto name = [](size_t n) {
    std::string s = "x86-64";
    while (s.size() < n) s += static_cast<char>('a' + s.size() % 26);
    return s.substr(0, n);
  };
  const struct {
    std::string options;
    std::string complaint;  // empty: none, the architecture was found
    const char* mach;
  } cases[] = {
      {"mach=x86-64", "bad mach=x86-64", "unknown"},
      {"mach=" + name(62), "bad mach=" + name(62), "unknown"},
      {"mach=" + name(63), "bad mach=" + name(63), "unknown"},
      {"mach=" + name(64), "bad mach=" + name(63), "unknown"},
      {"mach=" + name(70), "bad mach=" + name(63), "unknown"},
      {"mach=" + name(300) + ",intel", "bad mach=" + name(63), "unknown"},
      {"mach=i386,mach=x86-64", "bad mach=x86-64", "unknown"},
      {"mach=x86-64,mach=amd64", "bad mach=amd64", "unknown"},
      {"mach=" + name(70) + ",mach=x86_64", "bad mach=x86_64", "unknown"},
      {"mach=x86-64,mach=i386", "", "i386"},
      {"mach=x86-64,mach=", "", kDefaultMach},
      {"mach=" + name(70) + ",mach=", "", kDefaultMach},
      {"mach=", "", kDefaultMach},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    outcome o = decode_with(c.options.c_str());
    EXPECT_EQ(o.complaint, c.complaint);
    EXPECT_EQ(o.mach, c.mach);
    EXPECT_EQ(o.text.empty(), !c.complaint.empty());
  }
}

// The decoder option text holds 255 characters: "att," and 251 more.
TEST(OptionString, DecoderOptionTextIsCutAt255Characters) {
  const struct {
    const char* what;
    std::string options;
    lines text;
  } cases[] = {
      {"249 before \",intel\": it ends the text at 255 exactly",
       filler(245) + ",intel", kIntel64},
      {"250 before it: only \"inte\" fits, which is no word",
       filler(246) + ",intel", kAtt64},
      {"254 before it: only its comma fits", filler(250) + ",intel", kAtt64},
      {"255 before it: nothing fits", filler(251) + ",intel", kAtt64},
      {"a token cut in its middle", filler(300) + ",intel", kAtt64},
      {"nothing fits after the cut", filler(300) + ",intel,intel,i386",
       kAtt64},
      {"\"suffix\" as the 250th to 255th character", filler(244) + ",suffix",
       kSuffix64},
      {"nothing after it", filler(244) + ",suffix,intel", kSuffix64},
      {"\"suffix\" cut to \"suffi\"", filler(245) + ",suffix", kAtt64},
      {"at 254 a token adds only its comma: \"suffi\" and \"x\" never join",
       filler(244) + ",suffi,x", kAtt64},
      {"words ahead of the cut stay in force", "intel," + filler(300) + ",att",
       kIntel64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_with(c.options.c_str()).text, c.text);
  }
  // The next call starts with an empty text again.
  EXPECT_EQ(decode_with("intel").text, kIntel64);
}

// Which tokens take room in the decoder option text: with 249 characters
// before them, any token passed on (even an empty one, which adds its
// comma) leaves no room for a following "intel"; one the plug-in keeps for
// itself leaves it.
TEST(OptionString, OnlyPassedOnTokensTakeRoomInTheDecoderText) {
  const struct {
    const char* token;
    bool passed_on;
  } cases[] = {
      {"help", false},        {"mach=i386:x86-64", false},
      {"mach=", false},       {"tovix-x", false},
      {"tovix-debug", false}, {"tovix-", true},
      {"tovix", true},        {"", true},
      {"mach", true},         {"MACH=i386", true},
      {"mach:i386", true},    {"HELP", true},
      {" help", true},        {"helpme", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.token + "\"");
    std::string options = filler(245) + "," + c.token + ",intel";
    outcome o = decode_with(options.c_str());
    EXPECT_EQ(o.text, c.passed_on ? kAtt64 : kIntel64);
    EXPECT_EQ(o.mach, kDefaultMach);
  }
}

// A copy of a text at the very end of read-only memory, followed by an
// inaccessible page: reading past its NUL or writing into it faults.
class guarded_text {
 public:
  explicit guarded_text(const std::string& text) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t data = (text.size() + 1 + page - 1) / page * page;
    size_ = data + page;
    void* mem = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) abort();
    base_ = static_cast<char*>(mem);
    text_ = base_ + data - (text.size() + 1);
    memcpy(text_, text.c_str(), text.size() + 1);
    if (mprotect(base_, data, PROT_READ) != 0 ||
        mprotect(base_ + data, page, PROT_NONE) != 0) {
      abort();
    }
  }
  ~guarded_text() { munmap(base_, size_); }
  const char* c_str() const { return text_; }
  guarded_text(const guarded_text&) = delete;
  guarded_text& operator=(const guarded_text&) = delete;

 private:
  char* base_ = nullptr;
  char* text_ = nullptr;
  size_t size_ = 0;
};

// Thousands of characters: empty tokens, over-long tokens, over-long
// "mach=" names and dropped options, in any mix, stay within both buffers
// (the sanitizer build checks the writes) and leave the caller's text as it
// was (it lies in read-only memory here).
TEST(OptionString, LongOptionStringsStayInsideTheirBuffers) {
  std::string many = "intel";
  for (int i = 0; i < 40; ++i) {
    many += ",mach=" + std::string(100 + i * 7, static_cast<char>('a' + i % 26));
    many += "," + std::string(300 + i, 'q');
    many += ",,,";
    many += ",tovix-" + std::string(200, 't');
    many += ",att,x86-64,suffix";
  }
  many += ",mach=i386";
  const struct {
    std::string options;
    lines text;
    const char* mach;
  } cases[] = {
      {many, kIntel32, "i386"},
      {std::string(5000, ','), kAtt64, kDefaultMach},
      {std::string(5000, 'z'), kAtt64, kDefaultMach},
      {"intel" + std::string(4000, ','), kIntel64, kDefaultMach},
      // A name that runs past the architecture buffer does not spill into
      // the decoder text behind it.
      {"mach=" + std::string(64, 'z') + "intel,mach=i386:x86-64", kAtt64,
       kDefaultMach},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.size());
    guarded_text options(c.options);
    outcome o = decode_with(options.c_str());
    EXPECT_EQ(o.text, c.text);
    EXPECT_EQ(o.mach, c.mach);
    EXPECT_EQ(o.complaint, "");
    EXPECT_EQ(std::string(options.c_str()), c.options);
  }
}

}  // namespace
