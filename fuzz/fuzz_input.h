// The layout of one fuzz input, shared by the fuzz target and the seed
// generator.  A fixed header, then the option string, then the code bytes:
//
//   0      flags: bits 0-1 line-break flag (0, 1, -1, 256); bit 2 no option
//          string (null); bit 3 the event callback claims every "addr/";
//          bit 4 call decode_instructions on the code itself; bit 5 the
//          printing and event streams are one FILE (where both are FILEs)
//   1      printing mode (print_mode, taken modulo its count)
//   2      event mode (event_mode, taken modulo its count)
//   3      bits 0-1 start address mode; bits 2-3 range mode; bit 4 an end
//          past the top of the address space is clamped to its last byte
//          (else it wraps)
//   4      delta: what the range is shorter or longer than the buffer by
//   5-6    option string length, little-endian, modulo 401
//   7-14   start address, little-endian (see start_address)
//   15-16  range length for range mode 3, little-endian
//   17...  the option string (NUL bytes end it early), then the code
//
// The code buffer is exactly the bytes that remain.  Short inputs read as
// if padded with zero bytes.
#ifndef TOVIX_FUZZ_INPUT_H
#define TOVIX_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tovix_fuzz {

enum print_mode : uint8_t {
  print_host,              // the host's callback with its own stream
  print_host_null_stream,  // the host's callback with a null stream
  print_file,              // no callback, a FILE stream: fprintf into it
  print_stdout,            // neither: fprintf onto standard output
  print_fprintf,           // libc's fprintf passed as the callback, a FILE
  print_mode_count
};

enum event_mode : uint8_t {
  event_host,              // the host's callback with its own stream
  event_host_null_stream,  // the host's callback with a null stream
  event_file,              // no callback, a FILE stream: tags
  event_none,              // neither: events dropped
  event_mode_count
};

enum start_mode : uint8_t {
  start_raw,        // the 64-bit value as it stands
  start_top,        // that many bytes (16 bits) below 2^64
  start_low,        // a small address (16 bits)
  start_top_32bit,  // that many bytes (16 bits) below 2^32
};

enum range_mode : uint8_t {
  range_same,     // the range is the buffer
  range_shorter,  // delta bytes shorter (not below zero)
  range_longer,   // delta bytes longer
  range_given,    // the 16-bit range length of the header; for
                  // decode_instructions: an end below the start
};

constexpr size_t header_size = 17;
constexpr size_t max_option_length = 400;

struct input {
  uint8_t flags = 0;
  uint8_t print = 0;
  uint8_t event = 0;
  uint8_t layout = 0;
  uint8_t delta = 0;
  uint16_t option_length = 0;
  uint64_t start = 0;
  uint16_t range = 0;
  std::string options;
  std::vector<unsigned char> code;

  int newline() const {
    static const int values[] = {0, 1, -1, 256};
    return values[flags & 3];
  }
  bool null_options() const { return (flags & 4) != 0; }
  bool claim_addresses() const { return (flags & 8) != 0; }
  bool in_memory() const { return (flags & 16) != 0; }
  bool shared_file() const { return (flags & 32) != 0; }
  print_mode printing() const {
    return static_cast<print_mode>(print % print_mode_count);
  }
  event_mode events() const {
    return static_cast<event_mode>(event % event_mode_count);
  }
  start_mode start_kind() const { return static_cast<start_mode>(layout & 3); }
  range_mode range_kind() const {
    return static_cast<range_mode>((layout >> 2) & 3);
  }
  bool clamp_end() const { return (layout & 16) != 0; }

  // The start address of decode_instructions_virtual.
  uint64_t start_address() const {
    switch (start_kind()) {
      case start_raw: return start;
      case start_top: return 0 - (start & 0xffff);
      case start_low: return start & 0xffff;
      case start_top_32bit: return (uint64_t{1} << 32) - (start & 0xffff);
    }
    return start;
  }

  // The range length, from the buffer length and the header.
  uint64_t range_length() const {
    switch (range_kind()) {
      case range_same: return code.size();
      case range_shorter: return code.size() > delta ? code.size() - delta : 0;
      case range_longer: return code.size() + delta;
      case range_given: return range;
    }
    return code.size();
  }

  // The end address of decode_instructions_virtual.
  uint64_t end_address() const {
    uint64_t s = start_address();
    uint64_t end = s + range_length();
    if (end < s && clamp_end()) end = UINT64_MAX;
    return end;
  }
};

inline uint64_t read_le(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = count; i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

inline input parse(const uint8_t* data, size_t size) {
  uint8_t header[header_size] = {};
  memcpy(header, data, size < header_size ? size : header_size);
  input in;
  in.flags = header[0];
  in.print = header[1];
  in.event = header[2];
  in.layout = header[3];
  in.delta = header[4];
  in.option_length =
      static_cast<uint16_t>(read_le(header + 5, 2) % (max_option_length + 1));
  in.start = read_le(header + 7, 8);
  in.range = static_cast<uint16_t>(read_le(header + 15, 2));
  size_t at = size < header_size ? size : header_size;
  size_t options = size - at < in.option_length ? size - at : in.option_length;
  in.options.assign(reinterpret_cast<const char*>(data + at), options);
  in.options.resize(strlen(in.options.c_str()));
  at += options;
  in.code.assign(data + at, data + size);
  return in;
}

// The bytes that parse() reads back as `in` (options without NUL bytes).
inline std::vector<uint8_t> serialise(const input& in) {
  std::vector<uint8_t> out(header_size);
  out[0] = in.flags;
  out[1] = in.print;
  out[2] = in.event;
  out[3] = in.layout;
  out[4] = in.delta;
  uint16_t length = static_cast<uint16_t>(in.options.size());
  out[5] = static_cast<uint8_t>(length);
  out[6] = static_cast<uint8_t>(length >> 8);
  for (int i = 0; i < 8; ++i) out[7 + i] = static_cast<uint8_t>(in.start >> (8 * i));
  out[15] = static_cast<uint8_t>(in.range);
  out[16] = static_cast<uint8_t>(in.range >> 8);
  out.insert(out.end(), in.options.begin(), in.options.end());
  out.insert(out.end(), in.code.begin(), in.code.end());
  return out;
}

}  // namespace tovix_fuzz

#endif  // TOVIX_FUZZ_INPUT_H
