// The plug-in, loaded with dlopen as a host loads it, against the least code
// that gets the same work out of the opcodes library called directly.
//
// The code decoded is the C library's .text (tests/corpus.h), one pass over
// all of it per iteration; the fixed cost of a call is one call per
// iteration.  The pairs, each plug-in variant against its floor:
//
//   decode/plugin         host callbacks that do nothing (the event callback
//                         answers null, so the plug-in prints every address)
//   decode/bare           the decoder with printers and an address printer
//                         that do nothing
//   print/plugin_fprintf  libc's fprintf into /dev/null, a line break after
//                         every instruction
//   print/bare_vfprintf   the decoder with printers that write the same text
//                         with vfprintf into /dev/null
//   print/bare_vfprintf_nonempty  the same, skipping the empty pieces of
//                         text as the plug-in does
//   call/plugin_empty     one call over an empty range
//   call/floor            bfd_scan_arch, init_disassemble_info, disassembler
//                         and the decode of one instruction
//   quiet/*, reporting/*  decode/* over the corpus's instructions for which
//                         the decoder reports no instruction info, and over
//                         those for which it does (branches and calls)
//
// Modes:
//   (none)       Google Benchmark; a table of ratios follows its report
//   --verify     checks that both sides of each pair do the same work (the
//                same instructions, the same text) and prints counts
//   --callgrind  under valgrind --tool=callgrind --instr-atstart=no: runs
//                every variant once and dumps its profile, described as
//                "<variant> units=<instructions or calls>", then prints the
//                comparisons, one "<plug-in> <floor> <goal>" a line

#include "alloc_count.h"
#include "corpus.h"
#include "host.h"

#include <bfd.h>
#include <dis-asm.h>
#include <valgrind/callgrind.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using tovix_test::lib;

// Where the code is placed: it only changes the addresses printed.
constexpr uintptr_t code_address = 0x400000;

// Calls in each profile of a call variant (--callgrind).
constexpr int calls_per_profile = 2000;

struct code {
  std::vector<unsigned char> bytes;
  size_t instructions = 0;
};

FILE* dev_null() {
  static FILE* f = fopen("/dev/null", "w");
  return f;
}

// ---------------------------------------------------------------------------
// The decoder called directly

int print_nothing(void*, const char*, ...) { return 0; }
int print_styled_nothing(void*, enum disassembler_style, const char*, ...) {
  return 0;
}
void print_no_address(bfd_vma, disassemble_info*) {}

int print_vfprintf(void* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = vfprintf(static_cast<FILE*>(stream), format, args);
  va_end(args);
  return result;
}
int print_styled_vfprintf(void* stream, enum disassembler_style,
                          const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = vfprintf(static_cast<FILE*>(stream), format, args);
  va_end(args);
  return result;
}
// The same, except that empty pieces of text are not printed at all.
int print_styled_vfprintf_nonempty(void* stream, enum disassembler_style,
                                   const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = 0;
  va_list peek;
  va_copy(peek, args);
  if (strcmp(format, "%.*s") != 0 || va_arg(peek, int) > 0)
    result = vfprintf(static_cast<FILE*>(stream), format, args);
  va_end(peek);
  va_end(args);
  return result;
}
// The text the plug-in prints for an address nobody claims.
void print_address_vfprintf(bfd_vma addr, disassemble_info* info) {
  info->fprintf_func(info->stream, "0x%016" PRIx64,
                     static_cast<uint64_t>(addr));
}

struct printers {
  fprintf_ftype plain;
  fprintf_styled_ftype styled;
  void (*address)(bfd_vma, disassemble_info*);
};
const printers silent = {print_nothing, print_styled_nothing,
                         print_no_address};
const printers to_file = {print_vfprintf, print_styled_vfprintf,
                          print_address_vfprintf};
const printers to_file_nonempty = {print_vfprintf,
                                   print_styled_vfprintf_nonempty,
                                   print_address_vfprintf};

// Decodes `bytes` placed at code_address with the decoder alone, calling
// after(info, pc, length) after each instruction; with `newline`, a "\n"
// goes through the plain printer after each one.  Returns the number of
// instructions.
template <typename after_each>
size_t bare_pass(const std::vector<unsigned char>& bytes, const printers& p,
                 void* stream, bool newline, after_each&& after) {
  disassemble_info info;
  init_disassemble_info(&info, stream, p.plain, p.styled);
  info.arch = bfd_arch_i386;
  info.mach = bfd_mach_x86_64;
  info.buffer = const_cast<bfd_byte*>(bytes.data());
  info.buffer_length = bytes.size();
  info.buffer_vma = code_address;
  info.print_address_func = p.address;
  disassemble_init_for_target(&info);
  disassembler_ftype decode =
      disassembler(bfd_arch_i386, false, bfd_mach_x86_64, nullptr);
  size_t count = 0;
  const uintptr_t end = code_address + bytes.size();
  for (uintptr_t pc = code_address; pc < end;) {
    int length = decode(pc, &info);
    if (length <= 0) break;
    after(info, pc, length);
    if (newline) p.plain(stream, "\n");
    pc += static_cast<uintptr_t>(length);
    ++count;
  }
  return count;
}

size_t bare_pass(const std::vector<unsigned char>& bytes, const printers& p,
                 void* stream, bool newline) {
  return bare_pass(bytes, p, stream, newline,
                   [](const disassemble_info&, uintptr_t, int) {});
}

// The set-up of one decode and the decode of one instruction (the two zero
// bytes the plug-in's dry run decodes too).
int floor_of_a_call() {
  static const unsigned char zeros[16] = {};
  const bfd_arch_info_type* arch = bfd_scan_arch("i386:x86-64");
  disassemble_info info;
  init_disassemble_info(&info, nullptr, print_nothing, print_styled_nothing);
  info.arch = arch->arch;
  info.mach = arch->mach;
  info.buffer = const_cast<bfd_byte*>(zeros);
  info.buffer_length = sizeof zeros;
  info.buffer_vma = 0;
  info.print_address_func = print_no_address;
  disassembler_ftype decode =
      disassembler(arch->arch, false, arch->mach, nullptr);
  return decode(0, &info);
}

// ---------------------------------------------------------------------------
// The plug-in

void* no_event(void*, const char*, void*) { return nullptr; }
int no_print(void*, const char*, ...) { return 0; }
const print_fn libc_fprintf = reinterpret_cast<print_fn>(&fprintf);

uintptr_t plugin_pass(const std::vector<unsigned char>& bytes,
                      event_fn on_event, void* event_sink, print_fn on_print,
                      void* print_sink, int newline) {
  return reinterpret_cast<uintptr_t>(lib().decode_virtual(
      code_address, code_address + bytes.size(), bytes.data(), bytes.size(),
      on_event, event_sink, on_print, print_sink, nullptr, newline));
}

uintptr_t plugin_empty_call() {
  static const unsigned char none[1] = {};
  return reinterpret_cast<uintptr_t>(
      lib().decode_virtual(code_address, code_address, none, 0, no_event,
                           nullptr, no_print, nullptr, nullptr, 0));
}

// ---------------------------------------------------------------------------
// The variants

struct corpora {
  code all, quiet, reporting;
};

// The corpus, and its instructions split by whether the decoder reports
// instruction info for them, each kind laid end to end.
const corpora& corpus() {
  static const corpora c = [] {
    corpora made;
    made.all.bytes = tovix_test::load_text_corpus();
    if (made.all.bytes.size() < (1u << 20)) {
      fprintf(stderr, "tovix-bench: no corpus (%zu bytes)\n",
              made.all.bytes.size());
      exit(1);
    }
    const std::vector<unsigned char>& all = made.all.bytes;
    made.all.instructions = bare_pass(
        all, silent, nullptr, false,
        [&](disassemble_info& info, uintptr_t pc, int length) {
          size_t at = pc - code_address;
          size_t n = std::min(static_cast<size_t>(length), all.size() - at);
          std::vector<unsigned char>& into =
              info.insn_info_valid ? made.reporting.bytes : made.quiet.bytes;
          into.insert(into.end(), all.begin() + at, all.begin() + at + n);
          info.insn_info_valid = 0;
        });
    made.quiet.instructions =
        bare_pass(made.quiet.bytes, silent, nullptr, false);
    made.reporting.instructions =
        bare_pass(made.reporting.bytes, silent, nullptr, false);
    return made;
  }();
  return c;
}

enum class work { corpus_pass, call };

struct variant {
  const char* name;
  work kind;
  const code* on;  // corpus passes only
  // One pass or one call; the result is only there to be kept.
  uintptr_t (*run)(const code&);
};

uintptr_t run_bare(const code& c) {
  return bare_pass(c.bytes, silent, nullptr, false);
}
uintptr_t run_plugin(const code& c) {
  return plugin_pass(c.bytes, no_event, nullptr, no_print, nullptr, 0);
}
uintptr_t run_bare_vfprintf(const code& c) {
  return bare_pass(c.bytes, to_file, dev_null(), true);
}
uintptr_t run_bare_vfprintf_nonempty(const code& c) {
  return bare_pass(c.bytes, to_file_nonempty, dev_null(), true);
}
uintptr_t run_plugin_fprintf(const code& c) {
  return plugin_pass(c.bytes, no_event, nullptr, libc_fprintf, dev_null(), 1);
}
uintptr_t run_floor(const code&) {
  return static_cast<uintptr_t>(floor_of_a_call());
}
uintptr_t run_plugin_empty(const code&) { return plugin_empty_call(); }

std::vector<variant> variants() {
  const corpora& c = corpus();
  return {
      {"decode/bare", work::corpus_pass, &c.all, run_bare},
      {"decode/plugin", work::corpus_pass, &c.all, run_plugin},
      {"print/bare_vfprintf", work::corpus_pass, &c.all, run_bare_vfprintf},
      {"print/bare_vfprintf_nonempty", work::corpus_pass, &c.all,
       run_bare_vfprintf_nonempty},
      {"print/plugin_fprintf", work::corpus_pass, &c.all, run_plugin_fprintf},
      {"call/floor", work::call, nullptr, run_floor},
      {"call/plugin_empty", work::call, nullptr, run_plugin_empty},
      {"quiet/bare", work::corpus_pass, &c.quiet, run_bare},
      {"quiet/plugin", work::corpus_pass, &c.quiet, run_plugin},
      {"reporting/bare", work::corpus_pass, &c.reporting, run_bare},
      {"reporting/plugin", work::corpus_pass, &c.reporting, run_plugin},
  };
}

// Each plug-in variant and the floor it is held against.
struct comparison {
  const char* plugin;
  const char* floor;
  double goal;  // 0: no goal, shown for comparison
};
const comparison comparisons[] = {
    {"decode/plugin", "decode/bare", 1.05},
    {"print/plugin_fprintf", "print/bare_vfprintf", 1.05},
    {"print/plugin_fprintf", "print/bare_vfprintf_nonempty", 0},
    {"call/plugin_empty", "call/floor", 1.05},
    {"quiet/plugin", "quiet/bare", 0},
    {"reporting/plugin", "reporting/bare", 0},
};

// ---------------------------------------------------------------------------
// --verify

struct event_counts {
  size_t opened = 0, closed = 0, closed_with_info = 0, addresses = 0;
  size_t failures = 0;
  std::map<std::string, size_t> close_texts;  // those with attributes
};

void* count_event(void* stream, const char* event, void*) {
  event_counts* counts = static_cast<event_counts*>(stream);
  if (strcmp(event, "insn") == 0) {
    ++counts->opened;
  } else if (strcmp(event, "addr/") == 0) {
    ++counts->addresses;
  } else if (strcmp(event, "/insns") == 0) {
    ++counts->failures;
  } else if (strncmp(event, "/insn", 5) == 0) {
    ++counts->closed;
    if (event[5] != '\0') {
      ++counts->closed_with_info;
      ++counts->close_texts[event];
    }
  }
  return nullptr;
}

// Counts the decoder's prints by format.
std::map<std::string, size_t>* format_counts;
int count_styled(void*, enum disassembler_style, const char* format, ...) {
  ++(*format_counts)[format];
  if (strcmp(format, "%.*s") == 0) {
    va_list args;
    va_start(args, format);
    if (va_arg(args, int) == 0) ++(*format_counts)["%.*s, empty"];
    va_end(args);
  }
  return 0;
}
int count_plain(void*, const char* format, ...) {
  ++(*format_counts)[std::string("plain ") + format];
  return 0;
}
size_t address_count;
void count_address(bfd_vma, disassemble_info*) { ++address_count; }

std::string written_by(void (*write)(FILE*)) {
  FILE* f = tmpfile();
  write(f);
  std::string text = tovix_test::file_text(f);
  fclose(f);
  return text;
}

int verify() {
  const corpora& c = corpus();
  int faults = 0;
  auto check = [&](bool ok, const char* what) {
    printf("  %-64s %s\n", what, ok ? "ok" : "FAILED");
    if (!ok) ++faults;
  };

  printf("corpus: %zu bytes, %zu instructions; %zu quiet (%zu bytes), %zu "
         "reporting (%zu bytes)\n",
         c.all.bytes.size(), c.all.instructions, c.quiet.instructions,
         c.quiet.bytes.size(), c.reporting.instructions,
         c.reporting.bytes.size());
  check(c.quiet.instructions + c.reporting.instructions == c.all.instructions,
        "the split keeps every instruction whole");
#ifdef TOVIX_COUNT_ALLOCATIONS
  {
    unsigned long before = tovix_bench::allocation_count();
    char* text = nullptr;  // allocated inside the C library
    if (asprintf(&text, "%d", faults) > 0) free(text);
    check(tovix_bench::allocation_count() > before,
          "the allocation counter sees a library allocate");
  }
#endif

  struct named {
    const char* name;
    const code* on;
  };
  for (named n : {named{"all", &c.all}, named{"quiet", &c.quiet},
                  named{"reporting", &c.reporting}}) {
    event_counts counts;
    uintptr_t stop =
        plugin_pass(n.on->bytes, count_event, &counts, no_print, nullptr, 0);
    printf("%s: plug-in sent %zu insn, %zu close events (%zu with info), %zu "
           "addr/\n",
           n.name, counts.opened, counts.closed, counts.closed_with_info,
           counts.addresses);
    check(stop == code_address + n.on->bytes.size() && counts.failures == 0,
          "the plug-in decodes to the end without failing");
    check(counts.closed == n.on->instructions,
          "the plug-in decodes the instructions the bare loop decodes");
    if (n.on == &c.quiet)
      check(counts.closed_with_info == 0, "quiet: every close event is /insn");
    if (n.on == &c.reporting) {
      check(counts.closed_with_info == counts.closed,
            "reporting: every close event has attributes");
      for (const auto& text : counts.close_texts)
        printf("  %-40s %8zu\n", ("\"" + text.first + "\"").c_str(),
               text.second);
    }
  }

  std::map<std::string, size_t> formats;
  format_counts = &formats;
  const printers counting = {count_plain, count_styled, count_address};
  bare_pass(c.all.bytes, counting, nullptr, false);
  printf("decoder prints over the corpus (per instruction):\n");
  for (const auto& f : formats)
    printf("  %-20s %10zu  (%.2f)\n", ("\"" + f.first + "\"").c_str(),
           f.second, double(f.second) / double(c.all.instructions));
  printf("  %-20s %10zu  (%.2f)\n", "addresses", address_count,
         double(address_count) / double(c.all.instructions));

  std::string plugin_text = written_by([](FILE* f) {
    plugin_pass(corpus().all.bytes, no_event, nullptr, libc_fprintf, f, 1);
  });
  std::string bare_texts[] = {
      written_by([](FILE* f) {
        bare_pass(corpus().all.bytes, to_file, f, true);
      }),
      written_by([](FILE* f) {
        bare_pass(corpus().all.bytes, to_file_nonempty, f, true);
      })};
  for (const std::string& bare_text : bare_texts) {
    printf("print: the plug-in wrote %zu bytes, the bare loop %zu\n",
           plugin_text.size(), bare_text.size());
    check(plugin_text == bare_text, "print: both write the same text");
    if (plugin_text == bare_text) continue;
    size_t at = std::mismatch(plugin_text.begin(), plugin_text.end(),
                              bare_text.begin(), bare_text.end())
                    .first -
                plugin_text.begin();
    size_t from = at > 80 ? at - 80 : 0;
    printf("    first difference at byte %zu:\n    plug-in: %s\n    bare:    "
           "%s\n",
           at, plugin_text.substr(from, 160).c_str(),
           bare_text.substr(from, 160).c_str());
  }

#ifdef TOVIX_COUNT_ALLOCATIONS
  for (const variant& v : variants()) {
    if (strstr(v.name, "plugin") == nullptr) continue;
    unsigned long first = tovix_bench::allocation_count();
    v.run(v.on != nullptr ? *v.on : c.all);  // lazy binding, the FILE's buffer
    unsigned long before = tovix_bench::allocation_count();
    first = before - first;
    v.run(v.on != nullptr ? *v.on : c.all);
    unsigned long made = tovix_bench::allocation_count() - before;
    printf("%s: %lu heap allocations in a call (%lu in the first)\n", v.name,
           made, first);
    check(made == 0, "no heap allocation in a call");
  }
#endif
  printf(faults == 0 ? "verify: ok\n" : "verify: %d FAILED\n", faults);
  return faults == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// --callgrind

int profile_under_callgrind() {
  if (!RUNNING_ON_VALGRIND) {
    fprintf(stderr, "tovix-bench --callgrind: run it under valgrind "
                    "--tool=callgrind --instr-atstart=no\n");
    return 1;
  }
  const std::vector<variant> all = variants();
  // Lazy binding and the FILE's buffer, before anything is counted.
  code slice;
  slice.bytes.assign(corpus().all.bytes.begin(),
                     corpus().all.bytes.begin() + 65536);
  for (const variant& v : all) benchmark::DoNotOptimize(v.run(slice));

  CALLGRIND_START_INSTRUMENTATION;
  for (const variant& v : all) {
    size_t units = 0;
    CALLGRIND_ZERO_STATS;
    if (v.kind == work::corpus_pass) {
      benchmark::DoNotOptimize(v.run(*v.on));
      units = v.on->instructions;
    } else {
      for (int i = 0; i < calls_per_profile; ++i)
        benchmark::DoNotOptimize(v.run(slice));
      units = calls_per_profile;
    }
    char description[128];
    snprintf(description, sizeof description, "%s units=%zu", v.name, units);
    CALLGRIND_DUMP_STATS_AT(description);
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  for (const comparison& p : comparisons)
    printf("%s %s %.2f\n", p.plugin, p.floor, p.goal);
  return 0;
}

// ---------------------------------------------------------------------------
// Google Benchmark, and the ratios of its medians

void register_benchmarks() {
  for (const variant& v : variants()) {
    benchmark::RegisterBenchmark(v.name, [v](benchmark::State& state) {
      const code empty;
      const code& on = v.on != nullptr ? *v.on : empty;
      benchmark::DoNotOptimize(v.run(on));  // lazy binding, the FILE's buffer
#ifdef TOVIX_COUNT_ALLOCATIONS
      unsigned long before = tovix_bench::allocation_count();
#endif
      for (auto _ : state) benchmark::DoNotOptimize(v.run(on));
#ifdef TOVIX_COUNT_ALLOCATIONS
      state.counters["allocs/iter"] =
          double(tovix_bench::allocation_count() - before) /
          double(state.iterations());
#endif
      if (v.kind == work::corpus_pass) {
        state.counters["per_insn"] = benchmark::Counter(
            double(on.instructions),
            benchmark::Counter::kIsIterationInvariantRate |
                benchmark::Counter::kInvert);
        state.SetBytesProcessed(int64_t(state.iterations()) *
                                int64_t(on.bytes.size()));
      }
    })->Unit(v.kind == work::call ? benchmark::kMicrosecond
                                  : benchmark::kMillisecond);
  }
}

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Iteration)
        cpu_[name].push_back(run.GetAdjustedCPUTime());
      else if (run.aggregate_name == "median")
        reported_median_[name] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() {
    printf("\nplug-in / floor, median CPU time per iteration "
           "(the same instructions or calls on both sides):\n");
    for (const comparison& p : comparisons) {
      double plugin = median(p.plugin), floor = median(p.floor);
      if (plugin <= 0 || floor <= 0) continue;
      char goal[32] = "";
      if (p.goal > 0)
        snprintf(goal, sizeof goal, "goal <= %.2fx: %s", p.goal,
                 plugin / floor <= p.goal ? "met" : "MISSED");
      printf("  %-20s / %-28s %7.4fx  %s\n", p.plugin, p.floor,
             plugin / floor, goal);
    }
  }

 private:
  // The median of the repetitions, or of the runs this reporter was shown.
  double median(const std::string& name) {
    auto reported = reported_median_.find(name);
    if (reported != reported_median_.end()) return reported->second;
    std::vector<double>& times = cpu_[name];
    if (times.empty()) return 0;
    std::sort(times.begin(), times.end());
    size_t n = times.size();
    return n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  }
  std::map<std::string, std::vector<double>> cpu_;
  std::map<std::string, double> reported_median_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--verify") == 0) return verify();
  if (argc == 2 && strcmp(argv[1], "--callgrind") == 0)
    return profile_under_callgrind();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_benchmarks();
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
