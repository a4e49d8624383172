// SPDX-License-Identifier: MIT
#include "runtime/utf8.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <fstream>
#include <string>
#include <vector>

namespace velquin {
namespace {

// Tests the UTF-8 check and three ways to show bytes that may not be text: display_path puts
// U+FFFD in place of ill-formed parts, append_quoted builds a quoted, escaped string, and
// write_escaped sends the same escapes to a sink without the quotes. A sink here is a callback
// with a context pointer, and it either collects the pieces or counts its calls and fails. Tables
// cover the boundaries, one test walks the scalar values, and the last compares results with a
// corpus file.
byte_view view(const std::string& s) { return {s.data(), s.size()}; }

struct utf8_case {
  // A string with its own length, so that a case can contain a zero byte.
  std::string bytes;
  bool well_formed;
};

TEST(is_well_formed_utf8, accepts_and_rejects) {
  // The lead byte narrows what the second byte may be. E0 9F BF would decode to U+07FF, which fits
  // in two bytes, and F4 90 80 80 to U+110000, past the last code point, though each has the right
  // number of continuation bytes.
  const utf8_case cases[] = {
      {"", true},
      {"plain ascii", true},
      {std::string("\0", 1), true},
      {"\x7f", true},
      {"\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc2\x80", true},              // lowest two-byte
      {"\xdf\xbf", true},              // highest two-byte
      {"\xe0\xa0\x80", true},          // lowest three-byte
      {"\xed\x9f\xbf", true},          // just below the surrogates
      {"\xee\x80\x80", true},          // just above them
      {"\xef\xbf\xbf", true},          // U+FFFF
      {"\xf0\x90\x80\x80", true},      // lowest four-byte
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {"\xff", false},
      {"\xfe", false},
      {"\x80", false},                 // stray continuation
      {"a\xbf", false},
      {"\xc0\xaf", false},             // overlong "/"
      {"\xc1\xbf", false},             // overlong
      {"\xe0\x9f\xbf", false},         // overlong three-byte
      {"\xf0\x8f\xbf\xbf", false},     // overlong four-byte
      {"\xed\xa0\x80", false},         // surrogate U+D800
      {"\xed\xbf\xbf", false},         // surrogate U+DFFF
      {"\xf4\x90\x80\x80", false},     // U+110000
      {"\xf5\x80\x80\x80", false},
      {"\xe2\x82", false},             // truncated at the end
      {"\xe2\x82x", false},            // broken off
      {"\xf0\x9f\x98", false},
      {"\xc3", false},
      {"\xc3\xa9\xc3", false},
  };
  for (const utf8_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(is_well_formed_utf8(view(c.bytes)), c.well_formed);
  }
}

// Returns the pieces exactly as the sink received them, so that callers can check where the text
// was divided as well as what it says.
std::vector<std::string> display_pieces(const std::string& bytes) {
  std::vector<std::string> pieces;
  text_sink sink{[](void* context, byte_view piece) {
                   // Copies the bytes, so nothing depends on the view after the callback returns.
                   static_cast<std::vector<std::string>*>(context)->emplace_back(piece.data, piece.size);
                   return error_value::success();
                 },
                 &pieces};
  EXPECT_FALSE(display_path(view(bytes), sink).failed());
  return pieces;
}

// The UTF-8 encoding of the replacement character U+FFFD.
const std::string fffd = "\xef\xbf\xbd";

TEST(display_path, replaces_each_maximal_ill_formed_subpart) {
  // Bytes that could still begin a character share one replacement: F0 9F 98 before "/" gives one.
  // In ED A0 80 the A0 cannot follow ED, so each byte stands alone and gives three. The longest
  // row divides as E1 80, E2, F0 91 92, F1 BF and then the valid "A". Neighbouring replacements
  // stay separate pieces.
  const struct {
    std::string bytes;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},
      {"/a/b/velquin", {"/a/b/velquin"}},
      {"caf\xc3\xa9", {"caf\xc3\xa9"}},
      {"a\xff" "b", {"a", fffd, "b"}},
      {"\xf0\x9f\x98/", {fffd, "/"}},
      {"\xc0\xaf", {fffd, fffd}},
      {"/tmp/a\xff" "b/velquin", {"/tmp/a", fffd, "b/velquin"}},
      {"\xed\xa0\x80", {fffd, fffd, fffd}},      // a surrogate's lead is cut off at once
      {"\xe2\x82", {fffd}},                      // truncated at the end: one part
      {"\xf4\x90\x80\x80", {fffd, fffd, fffd, fffd}},
      {"\xe1\x80\xe2\xf0\x91\x92\xf1\xbf\x41", {fffd, fffd, fffd, fffd, "A"}},
      {"\xff\xff", {fffd, fffd}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(display_pieces(c.bytes), c.pieces);
  }
}

TEST(display_path, stops_at_the_sinks_first_failure) {
  int calls = 0;
  text_sink failing{[](void* context, byte_view) {
                      ++*static_cast<int*>(context);
                      return error_value::os(28);
                    },
                    &calls};
  // This input would make three pieces, "a", the replacement and "b". The sink refuses the first,
  // so one call is made and its error comes back unchanged.
  error_value e = display_path("a\xff" "b", failing);
  EXPECT_EQ(e.kind, error_kind::os);
  EXPECT_EQ(e.code, 28);
  EXPECT_EQ(calls, 1);
}

TEST(append_quoted, escapes_what_a_reader_could_not_see) {
  const struct {
    std::string bytes;
    std::string quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\xff", R"("\xFF")"},
      {"a\xe2\x82", R"("a\xE2\x82")"},
      {"\xed\xa0\x80", R"("\xED\xA0\x80")"},
      {"\xc0\xaf", R"("\xC0\xAF")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("\0", 1), R"("\0")"},
      {"\x1b[1m", R"("\u{1b}[1m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},                  // next line, a C1 control
      {"\xe2\x80\xae" "evil", R"("\u{202e}evil")"},  // right-to-left override
      {"\xef\xbb\xbf", R"("\u{feff}")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 '", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 '\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    byte_string out;
    append_quoted(&out, view(c.bytes));
    EXPECT_EQ(std::string(out.view().data, out.view().size), c.quoted);
    // Holds for ill-formed input too, since its bad bytes are written as ASCII escapes.
    EXPECT_TRUE(is_well_formed_utf8(out.view()));
    // A fatal report's frames escape alike, without quotes and without
    // allocating: the plain runs and the escapes go out piece by piece.
    std::vector<std::string> pieces;
    text_sink collect{[](void* context, byte_view piece) {
                        static_cast<std::vector<std::string>*>(context)->emplace_back(
                            reinterpret_cast<const char*>(piece.data), piece.size);
                        return error_value::success();
                      },
                      &pieces};
    EXPECT_FALSE(write_escaped(view(c.bytes), collect).failed());
    std::string joined;
    for (const std::string& piece : pieces) {
      // An escape at the start or two in a row must not send an empty plain run between them.
      EXPECT_FALSE(piece.empty());
      joined += piece;
    }
    // Drops the outer quotes; for empty input the two-character "" leaves an empty string.
    EXPECT_EQ(joined, c.quoted.substr(1, c.quoted.size() - 2));
  }
}

// A name in a report escapes, besides what an argument escapes, what could
// make it pass for more than it is; a plain name, a decomposed accent on
// its letter and single spaces stay as they are.
TEST(write_escaped_name, escapes_what_draws_nothing_or_looks_like_more) {
  struct {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"velquin::run_launcher", "velquin::run_launcher"},
      {"operator new(unsigned long)", "operator new(unsigned long)"},
      {"caf" "e\xcc\x81", "caf" "e\xcc\x81"},                      // e and its combining acute
      {"e\xcc\x81\xcc\x81", "e\xcc\x81\\u{301}"},                  // a second mark on it
      {"\xcc\xb6x", "\\u{336}x"},                                  // a mark first
      {"a \xcc\xb6", "a \\u{336}"},                                // on a space
      {"\xe3\x85\xa4\xcc\xb6", "\\u{3164}\\u{336}"},              // on an escaped filler
      {"a  b", "a\\u{20}\\u{20}b"},                               // a run of spaces
      {"\xf3\xa0\x81\x81", "\\u{e0041}"},                          // a tag
      {"\xe3\x80\x80\xc2\xa0\xe2\x80\x83", "\\u{3000}\\u{a0}\\u{2003}"},  // other spaces
      {"x\xef\xb8\x8f", "x\\u{fe0f}"},                              // a variation selector
      {"a\nb", "a\\nb"},                                          // what an argument escapes too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    std::string joined;
    text_sink collect{[](void* context, byte_view piece) {
                        static_cast<std::string*>(context)->append(piece.data, piece.size);
                        return error_value::success();
                      },
                      &joined};
    EXPECT_FALSE(write_escaped_name(view(c.bytes), collect).failed());
    EXPECT_EQ(joined, c.shown);
  }
}

// A sink that fails stops the escaped text at that piece.
TEST(write_escaped, stops_at_a_failing_piece) {
  int calls = 0;
  text_sink failing{[](void* context, byte_view) {
                      ++*static_cast<int*>(context);
                      return error_value::os(28);
                    },
                    &calls};
  error_value e = write_escaped(view(std::string("ab\ncd")), failing);
  EXPECT_EQ(e.kind, error_kind::os);
  EXPECT_EQ(e.code, 28);
  EXPECT_EQ(calls, 1);
}

// A separate encoder, so that the expected text does not come from the code under test. U+202E
// takes the three-byte branch: 0xE0 | 2, 0x80 | 0 and 0x80 | 0x2E give E2 80 AE. It does not
// reject surrogates or values above U+10FFFF; the caller must keep them out.
std::string encode(uint32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Every scalar value, checked against the whole list of what a reader could
// not see or that could rearrange the text around it: controls, invisible
// format characters, separators and bidirectional controls.
TEST(append_quoted, escapes_exactly_the_invisible_characters) {
  // Both ends are included. The gaps matter as much as the ranges: U+2065, for one, is not listed
  // and must come out unescaped.
  const struct {
    uint32_t first, last;
  } escaped[] = {
      {0x01, 0x08},     {0x0B, 0x0C},     {0x0E, 0x1F},     {0x7F, 0x9F},     {0xAD, 0xAD},
      {0x61C, 0x61C},   {0x180E, 0x180E}, {0x200B, 0x200F}, {0x2028, 0x2029}, {0x202A, 0x202E},
      {0x2060, 0x2064}, {0x2066, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
  };
  int mismatches = 0;
  // Stops after ten mismatches, so that one systematic error does not flood the log.
  for (uint32_t c = 0; c <= 0x10FFFF && mismatches < 10; ++c) {
    // Surrogates are not scalar values; encoded, they would be ill-formed and escaped byte by
    // byte.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\\') continue;  // the named escapes, tested above
    bool listed = false;
    for (const auto& range : escaped) listed = listed || (c >= range.first && c <= range.last);
    std::string character = encode(c);
    char hex[16];
    snprintf(hex, sizeof hex, "%x", c);
    std::string expected = "\"" + (listed ? std::string("\\u{") + hex + "}" : character) + "\"";
    byte_string out;
    append_quoted(&out, view(character));
    std::string got(out.view().data, out.view().size);
    if (got != expected) {
      ++mismatches;
      ADD_FAILURE() << "U+" << hex << ": " << ::testing::PrintToString(got) << ", expected "
                    << ::testing::PrintToString(expected);
    }
  }
}

}  // namespace
}  // namespace velquin

namespace velquin {
namespace {

// Reads two digits per byte, so "c3a9" becomes C3 A9. A lone "-" stands for no bytes, because
// reading fields with >> skips white space and could not return an empty one.
std::string from_hex(const std::string& hex) {
  std::string bytes;
  if (hex == "-") return bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Checked against an independent decoder: the corpus was written by the
// script beside it, from Python's own UTF-8 codec.
TEST(utf8_corpus, agrees_with_an_independent_decoder) {
  std::ifstream corpus(VELQUIN_TEST_DATA "/utf8_corpus.tsv");
  ASSERT_TRUE(corpus.is_open());
  std::string input_hex, well_formed, display_hex;
  size_t rows = 0;
  while (corpus >> input_hex >> well_formed >> display_hex) {
    ++rows;
    std::string input = from_hex(input_hex);
    SCOPED_TRACE(input_hex);
    EXPECT_EQ(is_well_formed_utf8(view(input)), well_formed == "1");
    std::string shown;
    // The corpus gives only the whole text, so the pieces are joined before comparing.
    for (const std::string& piece : display_pieces(input)) shown += piece;
    EXPECT_EQ(shown, from_hex(display_hex));
  }
  // A cut-off corpus would end the loop early and otherwise pass unnoticed.
  EXPECT_GT(rows, 20000u);
}

}  // namespace
}  // namespace velquin
