// SPDX-License-Identifier: MIT
#include "launcher/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velquin {
namespace {

// Exercises how the companion's argument array is put together from a program name and the
// launcher's own arguments, and how input that cannot be handed on is treated. The build helper
// takes a command through the same calls for most tests, and arguments_of turns the array back
// into strings, checking the closing null as it goes. A command holds memory, so a test that gets
// one back releases it after its last look at it. Ill-formed text and a negative count end the
// process, so those cases run as death tests.
std::vector<std::string> arguments_of(const companion_command& command) {
  std::vector<std::string> out;
  for (size_t i = 0; i < command.count; ++i) out.emplace_back(command.arguments[i]);
  EXPECT_EQ(command.arguments[command.count], nullptr);
  return out;
}

// The list is released before the command is returned, so whatever the tests read afterwards must
// not depend on it. The vector comes in by value because a null is added behind its last entry, as
// argv has one; count is passed on as given and may disagree with the vector's length.
companion_command build(byte_view program, std::vector<const char*> vector, int count) {
  vector.push_back(nullptr);
  argument_list list = copy_argument_list(count, const_cast<char* const*>(vector.data()));
  companion_command command = start_companion_command(program);
  append_launcher_arguments(&command, list);
  release_argument_list(&list);
  return command;
}

TEST(companion_command, passes_arguments_after_the_first_unchanged) {
  const struct {
    std::vector<const char*> vector;
    int count;
    std::vector<std::string> expected;
  } cases[] = {
      {{"velquin-daemon"}, 1, {"velquin", "daemon"}},
      {{}, 0, {"velquin", "daemon"}},
      {{"velquin-daemon", "-x", "a b", ""}, 4, {"velquin", "daemon", "-x", "a b", ""}},
      {{"velquin-daemon", "daemon", "--", "\xc3\xa9", "\xf0\x9f\x98\x80"},
       5,
       {"velquin", "daemon", "daemon", "--", "\xc3\xa9", "\xf0\x9f\x98\x80"}},
      // A null entry ends the vector even where the count says more.
      {{"velquin-daemon", "a", nullptr, "never"}, 4, {"velquin", "daemon", "a"}},
      // And the count ends it where the vector goes on.
      {{"velquin-daemon", "a", "never"}, 2, {"velquin", "daemon", "a"}},
  };
  for (const auto& c : cases) {
    companion_command command = build("velquin", c.vector, c.count);
    EXPECT_EQ(arguments_of(command), c.expected);
    EXPECT_STREQ(command.program, "velquin");
    // Compares the pointers, not the text, since both read "velquin".
    EXPECT_NE(command.program, command.arguments[0]) << "element 0 must be its own copy";
    EXPECT_FALSE(command.has_zero_byte);
    release_companion_command(&command);
  }
}

TEST(companion_command, grows_past_its_first_allocation) {
  std::vector<std::string> storage;
  for (int i = 0; i < 100; ++i) storage.push_back("argument-" + std::to_string(i));
  std::vector<const char*> vector{"velquin-daemon"};
  // Pointers are taken only once storage is complete: a growing vector moves its strings, and a
  // short string may keep its text inside itself.
  for (const std::string& s : storage) vector.push_back(s.c_str());
  companion_command command = build("/x/velquin", vector, static_cast<int>(vector.size()));
  std::vector<std::string> expected{"/x/velquin", "daemon"};
  expected.insert(expected.end(), storage.begin(), storage.end());
  EXPECT_EQ(arguments_of(command), expected);
  release_companion_command(&command);
}

// The array handed to execvp needs a slot for its closing null entry past
// every element, whatever count the growth steps leave it at.
TEST(companion_command, always_has_room_for_the_closing_null) {
  companion_command command = start_companion_command("velquin");
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE("elements: " + std::to_string(command.count));
    // Must come first and must stop the test, because the next check reads the slot at index
    // count, which lies inside the array only if capacity is greater.
    ASSERT_GT(command.capacity, command.count);
    ASSERT_EQ(command.arguments[command.count], nullptr);
    append_argument(&command, "x");
  }
  release_companion_command(&command);
}

// The check behind the stand-in: eight bytes at a time, then one at a time,
// so a zero must be found in either part and at either end of a word.
TEST(byte_view, finds_a_zero_byte_wherever_it_lies) {
  // Sizes 1 to 20 cover less than a word, whole words (8 and 16) and words with a tail: 20 is two
  // words and four single bytes.
  for (size_t size = 1; size <= 20; ++size) {
    // The filler has only its top bit set, so a search that ignored that bit would take it for
    // zero.
    std::string text(size, '\x80');
    EXPECT_FALSE(byte_view(text.data(), size).contains_zero()) << "size " << size;
    for (size_t at = 0; at < size; ++at) {
      text[at] = '\0';
      EXPECT_TRUE(byte_view(text.data(), size).contains_zero()) << "size " << size << ", zero at " << at;
      text[at] = '\x80';
    }
  }
}

TEST(companion_command, a_zero_byte_is_never_cut_short) {
  // The length is spelled out so that the view reaches past the zero: 2 bytes before it, the zero
  // itself, then "b" and "/velquin", 12 in all.
  companion_command command = build({"/a\0b/velquin", 12}, {"velquin-daemon"}, 1);
  EXPECT_TRUE(command.has_zero_byte);
  EXPECT_STREQ(command.program, "<string-with-nul>");
  EXPECT_EQ(arguments_of(command), (std::vector<std::string>{"<string-with-nul>", "daemon"}));
  // The replacement refuses before touching anything.
  error_value e = replace_process(&command);
  EXPECT_EQ(e.kind, error_kind::invalid_input);
  release_companion_command(&command);
}

// The rows are a byte that UTF-8 never uses, an encoded surrogate, an overlong slash, a lone
// continuation byte and a character cut off at the end. The first row shows that element 0 is
// checked although the companion never receives it. In the second the report quotes the first bad
// argument, not the one after it.
TEST(build_command_death_test, refuses_ill_formed_arguments_element_0_included) {
  const struct {
    std::vector<const char*> vector;
    const char* quoted;
  } cases[] = {
      {{"\xff"}, R"("\xFF")"},
      {{"velquin-daemon", "ok", "\xed\xa0\x80", "\xff never looked at"}, R"("\xED\xA0\x80")"},
      {{"velquin-daemon", "\xc0\xaf"}, R"("\xC0\xAF")"},
      {{"velquin-daemon", "\x80"}, R"("\x80")"},
      {{"velquin-daemon", "tail\xe2\x82"}, R"("tail\xE2\x82")"},
  };
  for (const auto& c : cases) {
    // A substring matcher is used because a plain string would be read as a regular expression, in
    // which the backslashes are escapes.
    EXPECT_DEATH(build("velquin", c.vector, static_cast<int>(c.vector.size())),
                 ::testing::HasSubstr(std::string("an argument that had to be well-formed UTF-8 is not: ") + c.quoted))
        << c.quoted;
  }
}

TEST(build_command_death_test, a_negative_count_is_fatal) {
  EXPECT_DEATH(build("velquin", {"velquin-daemon"}, -1), "negative argument count");
}

}  // namespace
}  // namespace velquin
