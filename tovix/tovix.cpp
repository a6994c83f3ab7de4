// tovix: binds the opcodes library's x86 decoder to a host VM's callbacks.
//
// One call of decode_instructions_virtual, top to bottom in this file:
// intake and callback defaults; the build-time and caller's option strings
// (which may print the help); architecture lookup and decoder binding; a
// silent dry run of the decoder (or the complaint when there is no decoder);
// the opening events; the decode loop with its close events; the callbacks
// the decoder calls back into; the fallback event callbacks.
//
// Everything a call builds lives on its stack.  Nothing is allocated and
// nothing survives the call but the process-wide `complained` flag.

#include "tovix.h"

#include <bfd.h>
#include <dis-asm.h>

#include <alloca.h>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

// libbfd exports its default architecture description without declaring it.
extern "C" const bfd_arch_info_type bfd_default_arch_struct;

#ifndef TOVIX_BINUTILS_RELEASE
#define TOVIX_BINUTILS_RELEASE "binutils"
#endif
#ifndef TOVIX_PLATFORM_OPTIONS
#define TOVIX_PLATFORM_OPTIONS "att"
#endif
#ifndef TOVIX_DEFAULT_ARCH
#define TOVIX_DEFAULT_ARCH "i386:x86-64"
#endif

namespace {

struct decode_context {
  uintptr_t range_start;
  uintptr_t range_end;
  const unsigned char* code_buffer;
  uintptr_t code_length;
  event_fn on_event;
  void* event_sink;
  print_fn on_print;
  void* print_sink;
  int failed;
  int newline_after;
  const char* chosen_arch;
  const bfd_arch_info_type* arch_desc;
  disassembler_ftype decode_fn;
  disassemble_info dis_info;
  char arch_option[64];
  char decoder_options[256];
};

// Options every call starts with, ahead of the caller's own.
const char* const platform_options = TOVIX_PLATFORM_OPTIONS;

// The architecture decoded when no "mach=" option names one.
const char default_arch[] = TOVIX_DEFAULT_ARCH;

// Set by the first complaint about a missing decoder; never cleared.
int complained;

// The memory reader's "not inside the buffer" status (EIO), which the
// opcodes library reports as out of bounds.
constexpr int read_out_of_bounds = 5;

constexpr size_t close_text_size = 128;

// libc's own fprintf: the default printing callback, and the callback
// whose stream is known to be a FILE.
const print_fn libc_fprintf = reinterpret_cast<print_fn>(&fprintf);

void take_call(decode_context* ctx, uintptr_t start_va, uintptr_t end_va,
               const unsigned char* buffer, uintptr_t length,
               event_fn event_callback, void* event_stream,
               print_fn printf_callback, void* printf_stream, int newline);
void parse_caller_options(decode_context* ctx, const char* options);
void print_help(decode_context* ctx, const char* message,
                const char* argument);
void bind_decoder(decode_context* ctx, bool caller_gave_options);
void dry_run(decode_context* ctx);
void complain_about_missing_decoder(decode_context* ctx);
void send_opening_events(decode_context* ctx);
uintptr_t decode_loop(decode_context* ctx, char* close_text);
const char* compose_close_text(const disassemble_info* info,
                               char* close_text);
int tovix_read_memory_func(bfd_vma memaddr, bfd_byte* myaddr,
                           unsigned int length, disassemble_info* info);
void tovix_print_address_func(bfd_vma addr, disassemble_info* info);
void tovix_memory_error_func(int status, bfd_vma memaddr,
                             disassemble_info* info);
int forward_plain(void* stream, const char* format, ...);
int forward_styled(void* stream, enum disassembler_style style,
                   const char* format, ...);
int print_to_dev_null(void* stream, const char* format, ...);
int print_styled_to_dev_null(void* stream, enum disassembler_style style,
                             const char* format, ...);
int read_zero_data_only(bfd_vma memaddr, bfd_byte* myaddr,
                        unsigned int length, disassemble_info* info);
void* xml_event_callback(void* stream, const char* event, void* arg);
void* null_event_callback(void* stream, const char* event, void* arg);

}  // namespace

// ---------------------------------------------------------------------------
// Entry points and exported data

extern "C" void* decode_instructions_virtual(
    uintptr_t start_va, uintptr_t end_va, const unsigned char* buffer,
    uintptr_t length, event_fn event_callback, void* event_stream,
    print_fn printf_callback, void* printf_stream, const char* options,
    int newline) {
  decode_context ctx;
  take_call(&ctx, start_va, end_va, buffer, length, event_callback,
            event_stream, printf_callback, printf_stream, newline);
  if (platform_options != nullptr) parse_caller_options(&ctx, platform_options);
  if (options != nullptr) parse_caller_options(&ctx, options);
  bind_decoder(&ctx, options != nullptr);
  if (ctx.decode_fn != nullptr) {
    dry_run(&ctx);
  } else {
    complain_about_missing_decoder(&ctx);
    ctx.failed = 1;
  }
  send_opening_events(&ctx);
  char close_text[close_text_size];
  uintptr_t stop = decode_loop(&ctx, close_text);
  if (ctx.failed) {
    ctx.on_event(ctx.event_sink, "/insns", reinterpret_cast<void*>(stop));
  }
  return reinterpret_cast<void*>(stop);
}

extern "C" void* decode_instructions(void* start, void* end,
                                     event_fn event_callback,
                                     void* event_stream,
                                     print_fn printf_callback,
                                     void* printf_stream,
                                     const char* options) {
  uintptr_t start_va = reinterpret_cast<uintptr_t>(start);
  uintptr_t end_va = reinterpret_cast<uintptr_t>(end);
  return decode_instructions_virtual(
      start_va, end_va, static_cast<const unsigned char*>(start),
      end_va - start_va, event_callback, event_stream, printf_callback,
      printf_stream, options, 0);
}

extern "C" {
const decode_instructions_virtual_fn decode_func_virtual_address =
    &decode_instructions_virtual;
const decode_instructions_fn decode_func_address = &decode_instructions;
const char* tovix_version_string =
    "built from " TOVIX_BINUTILS_RELEASE
    " with disassembler options \"" TOVIX_PLATFORM_OPTIONS "\" on " __DATE__
    " at " __TIME__;
}

namespace {

// ---------------------------------------------------------------------------
// Intake

void take_call(decode_context* ctx, uintptr_t start_va, uintptr_t end_va,
               const unsigned char* buffer, uintptr_t length,
               event_fn event_callback, void* event_stream,
               print_fn printf_callback, void* printf_stream, int newline) {
  memset(ctx, 0, sizeof *ctx);
  ctx->range_start = start_va;
  ctx->range_end = end_va;
  ctx->code_buffer = buffer;
  ctx->code_length = length;
  ctx->on_event = event_callback;
  ctx->event_sink = event_stream;
  ctx->on_print = printf_callback;
  ctx->print_sink = printf_stream;
  ctx->newline_after = newline != 0 ? 1 : 0;
  if (ctx->on_print == nullptr) {
    ctx->on_print = libc_fprintf;
    if (ctx->print_sink == nullptr) ctx->print_sink = stdout;
  }
  if (ctx->on_event == nullptr) {
    ctx->on_event =
        ctx->event_sink != nullptr ? xml_event_callback : null_event_callback;
  }
}

// ---------------------------------------------------------------------------
// Option string

void set_arch_option(decode_context* ctx, const char* name, size_t length) {
  size_t kept = length < sizeof ctx->arch_option - 1
                    ? length
                    : sizeof ctx->arch_option - 1;
  memcpy(ctx->arch_option, name, kept);
  ctx->arch_option[kept] = '\0';
}

// Appends one token at `end`, behind a "," when the text is not empty.
// The buffer's last byte is never written, so the text stays terminated;
// a token that does not fit is cut to the room left.
char* append_decoder_option(decode_context* ctx, char* end, const char* token,
                            size_t length) {
  char* const last = &ctx->decoder_options[sizeof ctx->decoder_options - 1];
  if (end > ctx->decoder_options && end < last) *end++ = ',';
  size_t room = static_cast<size_t>(last - end);
  size_t kept = length < room ? length : room;
  memcpy(end, token, kept);
  return end + kept;
}

void parse_caller_options(decode_context* ctx, const char* options) {
  char* const last = &ctx->decoder_options[sizeof ctx->decoder_options - 1];
  char* end = ctx->decoder_options;
  while (end < last && *end != '\0') ++end;
  if (options == nullptr) return;
  for (const char* token = options;;) {
    size_t length = strcspn(token, ",");
    if (length == 4 && memcmp(token, "help", 4) == 0) {
      print_help(ctx, nullptr, nullptr);
    } else if (length >= 5 && memcmp(token, "mach=", 5) == 0) {
      set_arch_option(ctx, token + 5, length - 5);
    } else if (length >= 7 && memcmp(token, "tovix-", 6) == 0) {
      // The plug-in's own prefix: not for the decoder.
    } else {
      end = append_decoder_option(ctx, end, token, length);
    }
    if (token[length] == '\0') break;
    token += length + 1;
  }
}

// ---------------------------------------------------------------------------
// Help text

void print_help(decode_context* ctx, const char* message,
                const char* argument) {
  if (message != nullptr) {
    ctx->on_print(ctx->print_sink, "tovix: ");
    ctx->on_print(ctx->print_sink, message, argument);
    ctx->on_print(ctx->print_sink, "\n");
  }
  ctx->on_print(ctx->print_sink, "tovix output options:\n");
  // The decoder's own list can only be written into a FILE: the printing
  // stream when the callback is fprintf, standard error otherwise.
  FILE* list = ctx->on_print == libc_fprintf
                   ? static_cast<FILE*>(ctx->print_sink)
                   : stderr;
  disassembler_usage(list);
  static const char* const own_lines[] = {
      "  mach=<arch>   select disassembly mode\n",
      "  mach=i386     select 32-bit mode\n",
      "  mach=x86-64   select 64-bit mode\n",
      "  suffix        always print instruction suffix\n",
      "  help          print this message\n",
  };
  for (const char* line : own_lines) ctx->on_print(ctx->print_sink, line);
}

// ---------------------------------------------------------------------------
// Architecture selection and decoder binding

int native_endian() {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return BFD_ENDIAN_BIG;
#else
  return BFD_ENDIAN_LITTLE;
#endif
}

// The decoder's printing callbacks receive the call's context as their
// stream: the styled one, through which the decoder prints all its text,
// gets nothing else to find the host's callback by.
void bind_decoder(decode_context* ctx, bool caller_gave_options) {
  ctx->chosen_arch =
      ctx->arch_option[0] != '\0' ? ctx->arch_option : default_arch;
  ctx->arch_desc = bfd_scan_arch(ctx->chosen_arch);
  if (ctx->arch_desc == nullptr) ctx->arch_desc = &bfd_default_arch_struct;

  bfd_target bare_target;
  memset(&bare_target, 0, sizeof bare_target);
  bare_target.byteorder = static_cast<enum bfd_endian>(native_endian());
  bfd bare_bfd;
  memset(&bare_bfd, 0, sizeof bare_bfd);
  bare_bfd.xvec = &bare_target;
  bare_bfd.arch_info = ctx->arch_desc;

  disassemble_info* info = &ctx->dis_info;
  init_disassemble_info(info, ctx, forward_plain, forward_styled);
  info->flavour = bare_bfd.xvec->flavour;
  enum bfd_architecture arch = bfd_get_arch(&bare_bfd);
  unsigned long mach = bfd_get_mach(&bare_bfd);
  info->arch = arch;
  info->mach = mach;
  info->disassembler_options =
      caller_gave_options ? ctx->decoder_options : nullptr;
  info->octets_per_byte = bfd_octets_per_byte(&bare_bfd, nullptr);
  info->skip_zeroes = 16;
  info->skip_zeroes_at_end = 7;
  info->disassembler_needs_relocs = false;
  switch (bare_bfd.xvec->byteorder) {
    case BFD_ENDIAN_BIG:
      info->endian = info->display_endian = BFD_ENDIAN_BIG;
      break;
    case BFD_ENDIAN_LITTLE:
      info->endian = info->display_endian = BFD_ENDIAN_LITTLE;
      break;
    default:
      info->endian = static_cast<enum bfd_endian>(native_endian());
      break;
  }
  disassemble_init_for_target(info);
  info->application_data = ctx;
  ctx->decode_fn =
      disassembler(arch, bfd_big_endian(&bare_bfd), mach, &bare_bfd);
  info->print_address_func = tovix_print_address_func;
  info->read_memory_func = tovix_read_memory_func;
  info->memory_error_func = tovix_memory_error_func;
}

// ---------------------------------------------------------------------------
// Dry run: one silent decode at address 0 over zero bytes, so that the
// decoder has set bytes_per_line before the first event.

void dry_run(decode_context* ctx) {
  disassemble_info* info = &ctx->dis_info;
  fprintf_ftype saved_print = info->fprintf_func;
  fprintf_styled_ftype saved_styled_print = info->fprintf_styled_func;
  info->read_memory_func = read_zero_data_only;
  info->fprintf_func = print_to_dev_null;
  info->fprintf_styled_func = print_styled_to_dev_null;
  ctx->decode_fn(0, info);
  info->read_memory_func = tovix_read_memory_func;
  info->fprintf_func = saved_print;
  info->fprintf_styled_func = saved_styled_print;
}

int print_to_dev_null(void*, const char*, ...) { return 0; }

int print_styled_to_dev_null(void*, enum disassembler_style, const char*,
                             ...) {
  return 0;
}

int read_zero_data_only(bfd_vma, bfd_byte* myaddr, unsigned int length,
                        disassemble_info*) {
  if (length > 0) memset(myaddr, 0, length);
  return 0;
}

// ---------------------------------------------------------------------------
// Complaint about a missing decoder

void complain_about_missing_decoder(decode_context* ctx) {
  if (ctx->chosen_arch == ctx->arch_option) {
    print_help(ctx, "bad mach=%s", ctx->arch_option);
  } else if (complained == 0) {
    print_help(ctx, "bad native mach=%s; please port tovix to this platform",
               ctx->chosen_arch);
  }
  complained = 1;
}

// ---------------------------------------------------------------------------
// Opening events and the decode loop

void send_opening_events(decode_context* ctx) {
  ctx->on_event(ctx->event_sink, "insns",
                reinterpret_cast<void*>(ctx->range_start));
  ctx->on_event(ctx->event_sink, "mach name='%s'",
                const_cast<char*>(ctx->arch_desc->printable_name));
  int bytes_per_line = ctx->dis_info.bytes_per_line;
  if (bytes_per_line != 0) {
    ctx->on_event(ctx->event_sink, "format bytes-per-line='%p'/",
                  reinterpret_cast<void*>(static_cast<intptr_t>(bytes_per_line)));
  }
}

uintptr_t decode_loop(decode_context* ctx, char* close_text) {
  disassemble_info* info = &ctx->dis_info;
  uintptr_t pc = ctx->range_start;
  while (pc < ctx->range_end && !ctx->failed) {
    ctx->on_event(ctx->event_sink, "insn", reinterpret_cast<void*>(pc));
    info->insn_info_valid = 0;
    info->branch_delay_insns = 0;
    info->data_size = 0;
    info->insn_type = dis_noninsn;
    int length = ctx->decode_fn(pc, info);
    if (length <= 0) {
      ctx->failed = 1;
      break;
    }
    uintptr_t next = pc + static_cast<uintptr_t>(length);
    ctx->on_event(ctx->event_sink, compose_close_text(info, close_text),
                  reinterpret_cast<void*>(next));
    if (ctx->newline_after) ctx->on_print(ctx->print_sink, "\n");
    // An instruction that ends at the top of the address space has passed
    // any end address, even though the sum wrapped to a small one.
    if (next < pc) return next;
    pc = next;
  }
  return pc;
}

// ---------------------------------------------------------------------------
// Close-event text

char* append_text(char* end, const char* text, size_t length) {
  memcpy(end, text, length);
  return end + length;
}

// Appends `name` (" dsize='", say), `value` in decimal and the closing "'".
char* append_number(char* end, const char* name, size_t name_length,
                    int value) {
  end = append_text(end, name, name_length);
  unsigned magnitude = static_cast<unsigned>(value);
  if (value < 0) {
    *end++ = '-';
    magnitude = 0u - magnitude;
  }
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (count > 0) *end++ = digits[--count];
  *end++ = '\'';
  return end;
}

// The longest text, "/insn type='condbranch' dsize='-128' delay='-128'",
// takes 50 of the buffer's 128 bytes.
const char* compose_close_text(const disassemble_info* info,
                               char* close_text) {
  if (info->insn_info_valid == 0) return "/insn";
  struct attribute {
    const char* text;
    size_t length;
  };
#define TOVIX_TYPE(name) {" type='" name "'", sizeof " type='" name "'" - 1}
  static const attribute types[] = {
      TOVIX_TYPE("branch"), TOVIX_TYPE("condbranch"), TOVIX_TYPE("jsr"),
      TOVIX_TYPE("condjsr"), TOVIX_TYPE("dref"),      TOVIX_TYPE("dref2"),
      TOVIX_TYPE("unknown")};
#undef TOVIX_TYPE
  char* end = append_text(close_text, "/insn", sizeof "/insn" - 1);
  // Read as a number: a decoder may store values outside the enumeration.
  static_assert(sizeof info->insn_type == sizeof(uint32_t), "insn_type width");
  uint32_t type;
  memcpy(&type, &info->insn_type, sizeof type);
  if (type >= 2) {
    const attribute& a = types[type <= 7 ? type - 2 : 6];
    end = append_text(end, a.text, a.length);
  }
  int data_size = static_cast<signed char>(info->data_size);
  if (data_size != 0) end = append_number(end, " dsize='", 8, data_size);
  int delay = static_cast<signed char>(info->branch_delay_insns);
  if (delay != 0) end = append_number(end, " delay='", 8, delay);
  *end = '\0';
  return close_text;
}

// ---------------------------------------------------------------------------
// Callbacks the decoder calls

decode_context* context_of(const disassemble_info* info) {
  return static_cast<decode_context*>(info->application_data);
}

int tovix_read_memory_func(bfd_vma memaddr, bfd_byte* myaddr,
                           unsigned int length, disassemble_info* info) {
  const decode_context* ctx = context_of(info);
  if (memaddr < ctx->range_start) return read_out_of_bounds;
  uintptr_t offset = memaddr - ctx->range_start;
  if (offset > ctx->code_length || length > ctx->code_length - offset) {
    return read_out_of_bounds;
  }
  if (length > 0) memcpy(myaddr, ctx->code_buffer + offset, length);
  return 0;
}

// Writes `value` as 16 lower-case hex digits and a NUL.
void format_hex16(uint64_t value, char* digits) {
  static const char hex[] = "0123456789abcdef";
  for (int i = 14; i >= 0; i -= 2) {
    digits[i + 1] = hex[value & 0xf];
    digits[i] = hex[(value >> 4) & 0xf];
    value >>= 8;
  }
  digits[16] = '\0';
}

// While the dry run has silenced the decoder, the plug-in's own fallback
// texts are dropped with the decoder's.
bool decoder_text_silenced(const disassemble_info* info) {
  return info->fprintf_func == print_to_dev_null;
}

void tovix_print_address_func(bfd_vma addr, disassemble_info* info) {
  decode_context* ctx = context_of(info);
  if (ctx->on_event(ctx->event_sink, "addr/",
                    reinterpret_cast<void*>(addr)) != nullptr) {
    return;
  }
  if (decoder_text_silenced(info)) return;
  char digits[17];
  format_hex16(addr, digits);
  ctx->on_print(ctx->print_sink, "0x%s", digits);
}

void tovix_memory_error_func(int status, bfd_vma memaddr,
                             disassemble_info* info) {
  if (status != read_out_of_bounds) {
    perror_memory(status, memaddr, info);
    return;
  }
  if (decoder_text_silenced(info)) return;
  decode_context* ctx = context_of(info);
  char digits[17];
  format_hex16(memaddr, digits);
  ctx->on_print(ctx->print_sink, "Address 0x%s is out of bounds.\n", digits);
}

// Hands decoder text that needs formatting to the host: straight into the
// stream when the callback is fprintf, else formatted on the stack (however
// long it is) and passed as one "%s".
void forward_formatted(decode_context* ctx, const char* format,
                       va_list args) {
  if (ctx->on_print == libc_fprintf) {
    vfprintf(static_cast<FILE*>(ctx->print_sink), format, args);
    return;
  }
  char text[256];
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(text, sizeof text, format, args);
  if (length >= static_cast<int>(sizeof text)) {
    char* longer = static_cast<char*>(alloca(static_cast<size_t>(length) + 1));
    vsnprintf(longer, static_cast<size_t>(length) + 1, format, again);
    ctx->on_print(ctx->print_sink, "%s", longer);
  } else if (length > 0) {
    ctx->on_print(ctx->print_sink, "%s", text);
  }
  va_end(again);
}

int forward_plain(void* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  forward_formatted(static_cast<decode_context*>(stream), format, args);
  va_end(args);
  return 0;
}

bool is_piece_format(const char* format) {
  return format[0] == '%' && format[1] == '.' && format[2] == '*' &&
         format[3] == 's' && format[4] == '\0';
}

// The decoder prints every piece of text as "%.*s", which goes to the host
// as it stands; empty pieces are skipped.  The result is never negative,
// whatever the host returned: a negative one makes the decoder drop the
// rest of the operand.
int forward_styled(void* stream, enum disassembler_style, const char* format,
                   ...) {
  decode_context* ctx = static_cast<decode_context*>(stream);
  va_list args;
  va_start(args, format);
  int result = 0;
  if (is_piece_format(format)) {
    int length = va_arg(args, int);
    const char* text = va_arg(args, const char*);
    if (length > 0) {
      ctx->on_print(ctx->print_sink, "%.*s", length, text);
      result = length;
    }
  } else {
    forward_formatted(ctx, format, args);
  }
  va_end(args);
  return result;
}

// ---------------------------------------------------------------------------
// Fallback event callbacks

// Writes every event into the FILE `stream` as a "dis:" tag.  Event texts
// are the plug-in's own constants (or close texts it composed, which hold
// no "%"), so they are safe to use as formats for their one argument.
void* xml_event_callback(void* stream, const char* event, void* arg) {
  FILE* out = static_cast<FILE*>(stream);
  if (event[0] != '/') {
    fwrite("<dis:", 1, 5, out);
    fprintf(out, event, arg);
    fputc('>', out);
    return nullptr;
  }
  const char* rest = event + 1;
  const char* blank = strchr(rest, ' ');
  if (blank == nullptr) {
    fprintf(out, "</dis:%s>", rest);
    return nullptr;
  }
  int word_length = static_cast<int>(blank - rest);
  fprintf(out, "<dis:%.*s_done", word_length, rest);
  fprintf(out, blank, arg);
  fprintf(out, "/></dis:%.*s>", word_length, rest);
  return nullptr;
}

void* null_event_callback(void*, const char*, void*) { return nullptr; }

}  // namespace
