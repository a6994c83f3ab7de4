// Real x86-64 code for differential tests, benchmarks and fuzz seeds: the
// .text section of the C library this machine runs, cut out with objcopy.
#ifndef TOVIX_TESTS_CORPUS_H
#define TOVIX_TESTS_CORPUS_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tovix_test {

inline const char* corpus_source() {
  static const char* const candidates[] = {
      "/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libc.so.6",
      "/lib64/libc.so.6"};
  for (const char* path : candidates)
    if (access(path, R_OK) == 0) return path;
  return nullptr;
}

// Writes the corpus into `path` as raw bytes; false when that fails.
inline bool write_text_corpus(const std::string& path) {
  const char* source = corpus_source();
  if (source == nullptr) return false;
  std::string command = "objcopy -O binary --only-section=.text '" +
                        std::string(source) + "' '" + path + "'";
  return system(command.c_str()) == 0;
}

// The corpus bytes (empty when it cannot be made).
inline std::vector<unsigned char> load_text_corpus() {
  char path[] = "/tmp/tovix-corpus-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  std::vector<unsigned char> bytes;
  if (write_text_corpus(path)) {
    if (FILE* f = fopen(path, "rb")) {
      unsigned char chunk[1 << 16];
      size_t n;
      while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
      fclose(f);
    }
  }
  unlink(path);
  return bytes;
}

}  // namespace tovix_test

#endif  // TOVIX_TESTS_CORPUS_H
