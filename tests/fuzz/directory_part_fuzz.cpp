// SPDX-License-Identifier: MIT
// Any own path: the directory part is a leading piece of it, never ends in
// "/." and ends in "/" only as the root alone; the candidate names the
// companion inside it.
#include <string.h>

#include "check.h"
#include "launcher/resolve.h"

using namespace velquin;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  byte_view own(data, size);
  directory_part part = find_directory_part(own);
  byte_string candidate = make_candidate_path(part);
  byte_view c = candidate.view();
  if (!part.present) {
    FUZZ_CHECK(size == 0 || data[0] == '/');
    FUZZ_CHECK(c.empty());
    return 0;
  }
  byte_view d = part.path;
  FUZZ_CHECK(d.size <= size && (d.size == 0 || d.data == own.data));
  FUZZ_CHECK(d.size < size);  // something was always removed
  FUZZ_CHECK(!(d.size >= 2 && d[d.size - 2] == '/' && d[d.size - 1] == '.'));
  FUZZ_CHECK(!(d.size >= 1 && d[d.size - 1] == '/') || d.size == 1);
  FUZZ_CHECK(c.size >= 7 && memcmp(c.data + c.size - 7, "velquin", 7) == 0);
  FUZZ_CHECK(memcmp(c.data, d.data, d.size) == 0);
  size_t separator = c.size - 7 - d.size;
  FUZZ_CHECK(separator == (d.size != 0 && d[d.size - 1] != '/' ? 1u : 0u));
  return 0;
}
