// An example host: loads the plug-in by path, decodes a piece of code and
// prints one line per instruction, naming addresses inside the code itself.
//
//   tovix-host [-l library] [-o options] [-a address] [-x hex | -f file]
//
// Without -x or -f it decodes a built-in sample of x86-64 code.

#include "tovix.h"

#include <dlfcn.h>

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A small function: a frame, a call to itself, a loop, a load relative to
// the instruction pointer and a return.
const unsigned char sample_code[] = {
    0x55,                                // push %rbp
    0x48, 0x89, 0xe5,                    // mov %rsp,%rbp
    0x48, 0x83, 0xec, 0x10,              // sub $0x10,%rsp
    0x89, 0x7d, 0xfc,                    // mov %edi,-0x4(%rbp)
    0x83, 0x7d, 0xfc, 0x00,              // cmpl $0x0,-0x4(%rbp)
    0x74, 0x15,                          // je <sample+0x26>
    0x8b, 0x45, 0xfc,                    // mov -0x4(%rbp),%eax
    0x83, 0xe8, 0x01,                    // sub $0x1,%eax
    0x89, 0xc7,                          // mov %eax,%edi
    0xe8, 0xe2, 0xff, 0xff, 0xff,        // call <sample>
    0xeb, 0x06,                          // jmp <sample+0x26>
    0x8b, 0x05, 0x00, 0x00, 0x00, 0x00,  // mov 0x0(%rip),%eax
    0xc9,                                // leave
    0xc3,                                // ret
};

struct host {
  uintptr_t base = 0;
  size_t size = 0;
  uintptr_t insn_address = 0;
  std::string line;
};

int collect_text(void* stream, const char* format, ...) {
  host* h = static_cast<host*>(stream);
  va_list args;
  va_start(args, format);
  char piece[512];
  int n = vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  if (n > 0) h->line.append(piece, static_cast<size_t>(n) < sizeof piece ? n : sizeof piece - 1);
  return n;
}

void* on_event(void* stream, const char* event, void* arg) {
  host* h = static_cast<host*>(stream);
  uintptr_t value = reinterpret_cast<uintptr_t>(arg);
  if (strcmp(event, "insns") == 0) {
    printf("%s", h->line.c_str());  // help or complaints, if any
    h->line.clear();
  } else if (strcmp(event, "insn") == 0) {
    h->insn_address = value;
    h->line.clear();
  } else if (strncmp(event, "/insn", 5) == 0 && (event[5] == '\0' || event[5] == ' ')) {
    printf("0x%016llx  %s%s%s\n", static_cast<unsigned long long>(h->insn_address),
           h->line.c_str(), event[5] ? "   #" : "", event + 5);
    h->line.clear();
  } else if (strcmp(event, "addr/") == 0) {
    if (value >= h->base && value - h->base < h->size) {
      char name[64];
      if (value == h->base) {
        snprintf(name, sizeof name, "<sample>");
      } else {
        snprintf(name, sizeof name, "<sample+0x%llx>",
                 static_cast<unsigned long long>(value - h->base));
      }
      h->line += name;
      return h;  // handled: the plug-in prints nothing for it
    }
  } else if (strcmp(event, "/insns") == 0) {
    if (!h->line.empty()) printf("%s", h->line.c_str());
    printf("decoding failed at 0x%016llx\n", static_cast<unsigned long long>(value));
  }
  return nullptr;
}

bool parse_hex(const char* text, std::vector<unsigned char>* out) {
  int high = -1;
  for (const char* p = text; *p; ++p) {
    if (isspace(static_cast<unsigned char>(*p)) || *p == ',') continue;
    if (!isxdigit(static_cast<unsigned char>(*p))) return false;
    int digit = isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (tolower(*p) - 'a' + 10);
    if (high < 0) {
      high = digit;
    } else {
      out->push_back(static_cast<unsigned char>(high * 16 + digit));
      high = -1;
    }
  }
  return high < 0;
}

bool read_file(const char* path, std::vector<unsigned char>* out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  unsigned char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

int usage(const char* self) {
  fprintf(stderr, "usage: %s [-l library] [-o options] [-a address] [-x hex | -f file]\n", self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* library = TOVIX_LIBRARY_PATH;
  const char* options = nullptr;
  uintptr_t base = 0x401000;
  std::vector<unsigned char> code;
  bool have_code = false;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 >= argc) return usage(argv[0]);
    const char* flag = argv[i];
    const char* value = argv[++i];
    if (strcmp(flag, "-l") == 0) {
      library = value;
    } else if (strcmp(flag, "-o") == 0) {
      options = value;
    } else if (strcmp(flag, "-a") == 0) {
      base = static_cast<uintptr_t>(strtoull(value, nullptr, 0));
    } else if (strcmp(flag, "-x") == 0) {
      if (!parse_hex(value, &code)) {
        fprintf(stderr, "%s: not a hex string: %s\n", argv[0], value);
        return 2;
      }
      have_code = true;
    } else if (strcmp(flag, "-f") == 0) {
      if (!read_file(value, &code)) {
        fprintf(stderr, "%s: cannot read %s\n", argv[0], value);
        return 1;
      }
      have_code = true;
    } else {
      return usage(argv[0]);
    }
  }
  if (!have_code) code.assign(sample_code, sample_code + sizeof sample_code);

  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    fprintf(stderr, "%s: %s\n", argv[0], dlerror());
    return 1;
  }
  auto decode = reinterpret_cast<decode_instructions_virtual_fn>(
      dlsym(handle, "decode_instructions_virtual"));
  auto version = static_cast<const char**>(dlsym(handle, "tovix_version_string"));
  if (!decode || !version) {
    fprintf(stderr, "%s: %s is not the plug-in\n", argv[0], library);
    return 1;
  }
  printf("# %s\n", *version);

  host h;
  h.base = base;
  h.size = code.size();
  decode(base, base + code.size(), code.data(), code.size(), on_event, &h,
         collect_text, &h, options, 0);
  fflush(stdout);
  dlclose(handle);
  return 0;
}
