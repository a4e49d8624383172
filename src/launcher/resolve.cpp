// SPDX-License-Identifier: MIT
#include "launcher/resolve.h"

#include "platform/platform.h"

namespace velquin {

byte_string query_own_path() {
  uint32_t size = 0;
  // Asked without a buffer, it fails by design and gives the size needed;
  // a size of 0 is its real failure (the system recorded no path).
  (void)platform::query_executable_path(nullptr, &size);
  if (size == 0) return {};
  uint32_t capacity = size;
  auto* buffer = static_cast<unsigned char*>(allocate(capacity));
  if (platform::query_executable_path(reinterpret_cast<char*>(buffer), &size) != 0) {
    release(buffer);
    return {};
  }
  // The terminating zero is dropped by count; the bytes are not scanned for
  // an earlier one. The count never reaches past the buffer.
  uint32_t used = size < capacity ? size : capacity;
  return byte_string::adopt(buffer, used == 0 ? 0 : used - 1, capacity);
}

namespace {

bool is_skippable_element(byte_view element) {
  return element.empty() || (element.size == 1 && element[0] == '.');
}

// The path is seen as path[0, head) (the root "/" or the current directory
// ".", never looked into) followed by elements separated by "/".
struct element_cutter {
  byte_view path;
  size_t head;
  size_t end;

  bool has_elements() const { return end > head; }

  // The run after the last "/" behind the head, or everything behind it.
  byte_view trailing_element() const {
    for (size_t i = end; i > head; --i)
      if (path[i - 1] == '/') return path.from(i).first(end - i);
    return path.from(head).first(end - head);
  }

  // Removes the trailing element together with the "/" in front of it.
  void cut(byte_view element) {
    end -= element.size;
    if (end > head) --end;
  }
};

}  // namespace

directory_part find_directory_part(byte_view own_path) {
  size_t head = 0;
  if (!own_path.empty() && own_path[0] == '/') {
    head = 1;
  } else if (own_path.equals(".") || (own_path.size >= 2 && own_path[0] == '.' && own_path[1] == '/')) {
    head = 1;
  }
  element_cutter cutter{own_path, head, own_path.size};

  bool found_component = false;
  while (cutter.has_elements()) {
    byte_view element = cutter.trailing_element();
    cutter.cut(element);
    if (!is_skippable_element(element)) {
      found_component = true;
      break;
    }
  }
  if (!found_component) {
    // Only the head is left: "." means the current directory, the root has
    // no directory above it, and the empty path has nothing at all.
    if (head == 1 && own_path[0] == '.') return {true, own_path.first(0)};
    return {false, {}};
  }
  while (cutter.has_elements()) {
    byte_view element = cutter.trailing_element();
    if (!is_skippable_element(element)) break;
    cutter.cut(element);
  }
  return {true, own_path.first(cutter.end)};
}

byte_string make_candidate_path(directory_part directory) {
  if (!directory.present) return {};
  bool separator = !directory.path.empty() && directory.path[directory.path.size - 1] != '/';
  byte_string candidate =
      byte_string::with_capacity(add_sizes(directory.path.size, (separator ? 1 : 0) + companion_name.size));
  candidate.append(directory.path);
  if (separator) candidate.push('/');
  candidate.append(companion_name);
  return candidate;
}

bool path_exists(byte_view path) {
  if (path.contains_zero()) return false;
  char* terminated = make_c_string(path);
  bool exists = platform::stat_succeeds(terminated);
  release(terminated);
  return exists;
}

byte_string resolve_program_path() {
  byte_string own_path = query_own_path();
  byte_string candidate = make_candidate_path(find_directory_part(own_path.view()));
  if (path_exists(candidate.view())) return candidate;
  return byte_string::copy_of(companion_name);
}

}  // namespace velquin
