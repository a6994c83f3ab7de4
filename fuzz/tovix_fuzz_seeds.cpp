// Writes the fuzz target's seed corpus into a directory: slices of real
// x86-64 code (the C library's .text) under a spread of option strings,
// callback modes, start addresses (the top of the address space among them)
// and range lengths.
//
//   tovix_fuzz_seeds DIR
#include "corpus.h"
#include "fuzz_input.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace tovix_fuzz;

namespace {

struct option_case {
  const char* text;  // null: no option string
};

const option_case option_cases[] = {
    {"intel"},
    {""},
    {nullptr},
    {"help,mach=i386,tovix-debug,suffix"},
    {","},
    {"mach=i386,mach="},
    {"tovix-"},
    {"mach=i386:x86-64:intel,att-mnemonic"},
    {"mach=i8086,addr32,data32"},
    {"intel-mnemonic,intel64,suffix"},
    {"amd64,addr32,data16"},
    {"mach=no-such-arch"},
    {"mach=i386,x86-64,i8086,i386,intel,att"},
};

bool write_seed(const std::string& dir, int number, const input& in) {
  char name[32];
  snprintf(name, sizeof name, "/seed-%04d", number);
  std::string path = dir + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::vector<uint8_t> bytes = serialise(in);
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  mkdir(dir.c_str(), 0777);
  std::vector<unsigned char> text = tovix_test::load_text_corpus();
  if (text.size() < (1 << 16)) {
    fprintf(stderr, "tovix_fuzz_seeds: no code corpus\n");
    return 1;
  }
  static const size_t lengths[] = {1, 2, 5, 15, 16, 31, 64, 100, 257, 600, 1500};
  int number = 0;
  unsigned step = 0;
  for (const option_case& o : option_cases) {
    for (size_t length : lengths) {
      ++step;
      input in;
      in.flags = static_cast<uint8_t>(step & 3);
      if (o.text == nullptr) in.flags |= 4;
      if (step % 5 == 0) in.flags |= 8;
      if (step % 7 == 0) in.flags |= 16;
      if (step % 3 == 0) in.flags |= 32;
      in.print = static_cast<uint8_t>(step % print_mode_count);
      in.event = static_cast<uint8_t>((step / print_mode_count) % event_mode_count);
      if (step % 4 == 0) in.event = event_host;
      if (step % 4 == 1) in.print = print_host;
      // Start modes in turn: an ordinary address; right below the top so
      // that the code ends exactly at 2^64; low; right below 2^32.
      uint8_t start_kind = static_cast<uint8_t>(step % 4);
      uint8_t range_kind = static_cast<uint8_t>((step / 4) % 4);
      in.layout = static_cast<uint8_t>(start_kind | range_kind << 2 |
                                        (step % 2 == 0 ? 16 : 0));
      in.delta = static_cast<uint8_t>(step % 9);
      in.start = start_kind == start_top ? length : 0x7f0000401000ull + step;
      in.range = static_cast<uint16_t>(length + step % 17);
      if (o.text != nullptr) in.options = o.text;
      size_t offset = (step * 7919u * 131u) % (text.size() - length);
      in.code.assign(text.begin() + static_cast<long>(offset),
                     text.begin() + static_cast<long>(offset + length));
      if (!write_seed(dir, number++, in)) {
        fprintf(stderr, "tovix_fuzz_seeds: cannot write into %s\n", dir.c_str());
        return 1;
      }
    }
  }
  // Whole instructions that end exactly at the top of the address space,
  // and one that would run across it.
  struct top_case {
    uint16_t below_top;
    std::vector<unsigned char> code;
  };
  const top_case top_cases[] = {
      {5, {0xe8, 0x00, 0x00, 0x00, 0x00}},
      {2, {0x90, 0xc3}},
      {4, {0x48, 0x89, 0xe5, 0xc3}},
      {10, {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}},
      {6, {0x8b, 0x05, 0xfa, 0xff, 0xff, 0xff}},
      {3, {0xe8, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const top_case& t : top_cases) {
    for (uint8_t mode = 0; mode < 2; ++mode) {
      input in;
      in.flags = mode;
      in.print = print_host;
      in.event = event_host;
      in.layout = static_cast<uint8_t>(start_top | range_same << 2 | 16);
      in.start = t.below_top;
      in.options = mode == 0 ? "" : "intel";
      in.code = t.code;
      if (!write_seed(dir, number++, in)) return 1;
    }
  }
  printf("%d seeds in %s\n", number, dir.c_str());
  return 0;
}
