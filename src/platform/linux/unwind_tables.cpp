// SPDX-License-Identifier: MIT
// Linux with glibc: where the compiler's unwinder (libgcc_eh, linked into the
// launcher) finds the unwind table entry of a code address. It asks
// _Unwind_Find_FDE, and its own version asks glibc's _dl_find_object: one
// more symbol looked up at every start, with code for tables registered at
// run time, which the launcher never does. This one finds the file through
// dladdr, which naming the frames needs anyway, and searches the sorted
// table that the linker leaves in the file's PT_GNU_EH_FRAME segment. It
// allocates nothing, so a backtrace works with memory exhausted.
//
// Only the forms the linkers write are read (a sorted table of 4-byte
// offsets, 4- and 8-byte pointers); anything else is "not found", which ends
// the backtrace there instead of guessing.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <stdint.h>

namespace {

// What the unwinder is told besides the entry: the bases of text- and
// data-relative pointers (neither is used on x86-64 or AArch64), and where
// the function starts.
struct unwind_bases {
  void* text;
  void* data;
  void* function;
};

// Pointer encodings (DW_EH_PE_*): the low four bits give the format, the
// next three what the value is relative to.
constexpr uint8_t encoding_omitted = 0xFF;
constexpr uint8_t format_pointer = 0x00, format_udata4 = 0x03, format_udata8 = 0x04, format_sdata4 = 0x0B,
                  format_sdata8 = 0x0C;
constexpr uint8_t relative_to_nothing = 0x00, relative_to_itself = 0x10, relative_to_table = 0x30;

template <typename value>
value load(const uint8_t* at) {
  value result;
  __builtin_memcpy(&result, at, sizeof result);
  return result;
}

// Reads a value of `encoding` at *at, relative to `table` where it says so
// (0: no table here), and moves *at past it. False for a form it does not
// read.
bool read_encoded(uint8_t encoding, const uint8_t** at, uintptr_t table, uintptr_t* out) {
  const uint8_t* place = *at;
  uintptr_t value;
  switch (encoding & 0x0F) {
    case format_pointer:
    case format_udata8:
    case format_sdata8:
      value = load<uint64_t>(place);
      *at += 8;
      break;
    case format_udata4:
      value = load<uint32_t>(place);
      *at += 4;
      break;
    case format_sdata4:
      value = static_cast<uintptr_t>(static_cast<intptr_t>(load<int32_t>(place)));
      *at += 4;
      break;
    default:
      return false;
  }
  switch (encoding & 0x70) {
    case relative_to_nothing:
      break;
    case relative_to_itself:
      value += reinterpret_cast<uintptr_t>(place);
      break;
    case relative_to_table:
      if (table == 0) return false;
      value += table;
      break;
    default:
      return false;
  }
  if ((encoding & 0x80) != 0) return false;  // indirect
  *out = value;
  return true;
}

// Skips an unsigned or signed LEB128 number.
const uint8_t* skip_leb128(const uint8_t* at) {
  while ((*at & 0x80) != 0) ++at;
  return at + 1;
}

uint64_t read_uleb128(const uint8_t** at) {
  uint64_t value = 0;
  unsigned shift = 0;
  uint8_t byte;
  do {
    byte = *(*at)++;
    if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    shift += 7;
  } while ((byte & 0x80) != 0);
  return value;
}

// The encoding of the addresses in the entries that share this CIE (common
// information entry), from its augmentation; encoding_omitted when it
// cannot be read.
uint8_t entry_address_encoding(const uint8_t* cie) {
  if (load<uint32_t>(cie) == 0 || load<uint32_t>(cie) == 0xFFFFFFFF || load<uint32_t>(cie + 4) != 0)
    return encoding_omitted;
  const uint8_t* at = cie + 8;
  uint8_t version = *at++;
  const char* augmentation = reinterpret_cast<const char*>(at);
  while (*at != 0) ++at;
  ++at;
  if (augmentation[0] != 'z') return augmentation[0] == '\0' ? format_pointer : encoding_omitted;
  at = skip_leb128(at);  // code alignment
  at = skip_leb128(at);  // data alignment
  at = version == 1 ? at + 1 : skip_leb128(at);  // return address register
  read_uleb128(&at);  // length of the augmentation data
  for (const char* letter = augmentation + 1; *letter != '\0'; ++letter) {
    switch (*letter) {
      case 'R':
        return *at;
      case 'L':
        ++at;
        break;
      case 'P': {
        uint8_t encoding = *at++;
        uintptr_t ignored;
        if (!read_encoded(encoding & 0x0F, &at, 0, &ignored)) return encoding_omitted;
        break;
      }
      case 'S':
      case 'B':
      case 'G':
        break;
      default:
        return encoding_omitted;
    }
  }
  return format_pointer;
}

// The sorted search table of the file that holds `pc`, or null.
const uint8_t* find_search_table(void* pc) {
  Dl_info info{};
  if (dladdr(pc, &info) == 0 || info.dli_fbase == nullptr) return nullptr;
  const auto* base = static_cast<const uint8_t*>(info.dli_fbase);
  ElfW(Ehdr) header = load<ElfW(Ehdr)>(base);
  if (header.e_ident[EI_MAG0] != ELFMAG0 || header.e_ident[EI_MAG1] != ELFMAG1 ||
      header.e_ident[EI_MAG2] != ELFMAG2 || header.e_ident[EI_MAG3] != ELFMAG3 ||
      header.e_phentsize != sizeof(ElfW(Phdr)))
    return nullptr;
  // The program headers are read where the first loaded segment, which
  // starts at the file's first byte, put them.
  const uint8_t* headers = base + header.e_phoff;
  uintptr_t bias = 0;
  bool loaded = false;
  const ElfW(Phdr)* table = nullptr;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    const auto* segment = reinterpret_cast<const ElfW(Phdr)*>(headers + i * sizeof(ElfW(Phdr)));
    if (segment->p_type == PT_LOAD && !loaded) {
      if (segment->p_offset != 0) return nullptr;
      bias = reinterpret_cast<uintptr_t>(base) - segment->p_vaddr;
      loaded = true;
    }
    if (segment->p_type == PT_GNU_EH_FRAME) table = segment;
  }
  if (!loaded || table == nullptr) return nullptr;
  return reinterpret_cast<const uint8_t*>(bias + table->p_vaddr);
}

}  // namespace

// Called by the unwinder for each frame, with the address of an instruction
// inside the frame's function: the function's unwind table entry (FDE), or
// null when there is none.
extern "C" const uint8_t* _Unwind_Find_FDE(void* pc, unwind_bases* bases) {
  const uint8_t* header = find_search_table(pc);
  // Version 1, with a table of 4-byte offsets from the header sorted by
  // address.
  if (header == nullptr || header[0] != 1 || header[3] != (relative_to_table | format_sdata4)) return nullptr;
  uintptr_t table_base = reinterpret_cast<uintptr_t>(header);
  const uint8_t* at = header + 4;
  uintptr_t frames, count;
  if (header[1] == encoding_omitted || !read_encoded(header[1], &at, table_base, &frames)) return nullptr;
  if (header[2] == encoding_omitted || !read_encoded(header[2], &at, table_base, &count) || count == 0)
    return nullptr;
  uintptr_t target = reinterpret_cast<uintptr_t>(pc);
  // The last entry whose function starts at or below the address.
  size_t low = 0, high = count;
  while (high - low > 1) {
    size_t middle = low + (high - low) / 2;
    if (table_base + static_cast<intptr_t>(load<int32_t>(at + 8 * middle)) <= target) low = middle;
    else high = middle;
  }
  uintptr_t start = table_base + static_cast<intptr_t>(load<int32_t>(at + 8 * low));
  if (start > target) return nullptr;
  const uint8_t* entry = reinterpret_cast<const uint8_t*>(table_base + static_cast<intptr_t>(load<int32_t>(at + 8 * low + 4)));

  // The entry's own range: the table says where functions start, not where
  // they end, and an address in code without an entry must not borrow the
  // one before it.
  if (load<uint32_t>(entry) == 0 || load<uint32_t>(entry) == 0xFFFFFFFF) return nullptr;
  const uint8_t* cie = entry + 4 - load<uint32_t>(entry + 4);
  uint8_t encoding = entry_address_encoding(cie);
  if (encoding == encoding_omitted) return nullptr;
  const uint8_t* fields = entry + 8;
  uintptr_t begins, length;
  if (!read_encoded(encoding, &fields, 0, &begins) || !read_encoded(encoding & 0x0F, &fields, 0, &length))
    return nullptr;
  if (target < begins || target - begins >= length) return nullptr;
  bases->text = nullptr;
  bases->data = nullptr;
  bases->function = reinterpret_cast<void*>(begins);
  return entry;
}
