/* A minimal C host for the installed plug-in: compiled against the
 * installed tovix.h only, it loads libtovix.so by its plain name, so the
 * dynamic loader's search path decides which copy it gets, decodes a few
 * bytes and checks the text and the events.  It prints the file the
 * plug-in was loaded from; scripts/check-install.sh runs it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <tovix.h>

struct transcript {
  char text[512];
  size_t used;
  int insns;
  int closes;
};

static void append(struct transcript* t, const char* s) {
  size_t room = sizeof t->text - t->used;
  int n = snprintf(t->text + t->used, room, "%s", s);
  if (n > 0) t->used += (size_t)n < room ? (size_t)n : room - 1;
}

static int on_print(void* stream, const char* format, ...) {
  char piece[256];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  append(stream, piece);
  return n;
}

static void* on_event(void* stream, const char* event, void* arg) {
  struct transcript* t = stream;
  (void)arg;
  if (strcmp(event, "insn") == 0) {
    if (t->insns++ > 0) append(t, "; ");
  } else if (strncmp(event, "/insn", 5) == 0 && event[5] != 's') {
    ++t->closes;
  }
  return NULL;
}

int main(void) {
  void* plugin = dlopen("libtovix.so", RTLD_NOW | RTLD_LOCAL);
  if (!plugin) {
    fprintf(stderr, "installed-host: %s\n", dlerror());
    return 1;
  }
  decode_instructions_virtual_fn decode;
  *(void**)&decode = dlsym(plugin, "decode_instructions_virtual");
  const char** version = dlsym(plugin, "tovix_version_string");
  Dl_info where;
  if (!decode || !version || !dladdr(*(void**)&decode, &where)) {
    fprintf(stderr, "installed-host: libtovix.so lacks its entry points\n");
    return 1;
  }

  static const unsigned char code[] = {0x55, 0x48, 0x89, 0xe5, 0xc3};
  const uintptr_t start = 0x401000;
  struct transcript t = {{0}, 0, 0, 0};
  void* stop = decode(start, start + sizeof code, code, sizeof code, on_event,
                      &t, on_print, &t, "", 0);

  const char* expected = "push   %rbp; mov    %rsp,%rbp; ret";
  int ok = (uintptr_t)stop == start + sizeof code && t.insns == 3 &&
           t.closes == 3 && strcmp(t.text, expected) == 0;
  printf("loaded %s\n# %s\n%s\n", where.dli_fname, *version, t.text);
  if (!ok) {
    fprintf(stderr,
            "installed-host: expected \"%s\", 3 instructions ending at %#lx\n",
            expected, (unsigned long)(start + sizeof code));
    return 1;
  }
  return 0;
}
