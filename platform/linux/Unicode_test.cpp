/*
 * Tests the UTF-8 helpers on hand-built input. encode writes any code point as UTF-8 without
 * checking it, so the tests can build marks, controls and blanks freely. The white-space tables
 * drive trimWhiteSpace both ways, the malformed-sequence table checks isValidUtf8 against overlong
 * forms, surrogates and values past U+10FFFF, and the last tests pin the stream-safe cut-off of
 * canonicallyEqual and each escape form of escapedControlCharacters.
 */
#include "platform/Unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace TamblorUpdater::platform {
namespace {

std::string encode(char32_t codePoint) {
  std::string bytes;
  // The length follows the range: 0xE9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|0x29 = 0xA9.
  if (codePoint < 0x80) {
    bytes += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    bytes += static_cast<char>(0xC0 | (codePoint >> 6));
    bytes += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    bytes += static_cast<char>(0xE0 | (codePoint >> 12));
    bytes += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    bytes += static_cast<char>(0xF0 | (codePoint >> 18));
    bytes += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    bytes += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  return bytes;
}

// Unicode's White_Space property: general category Z, U+0009 to U+000D and U+0085.
constexpr char32_t kWhiteSpace[] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// Look like blanks or sit next to them, but are not white space.
constexpr char32_t kNotWhiteSpace[] = {
    0x0008, 0x000E, 0x001F, 0x0084, 0x0086, 0x00A1, 0x180E,
    0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0x3001, 0x1F600,
};

TEST(TrimWhiteSpace, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  for (const char32_t codePoint : kWhiteSpace) {
    const std::string blank = encode(codePoint);
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<unsigned>(codePoint));
    // Only the ends are trimmed: the blank between a and b stays. Multi-byte blanks also test the
    // step back over continuation bytes at the end.
    EXPECT_EQ(trimWhiteSpace(blank + blank + "a" + blank + "b" + blank), "a" + blank + "b");
    EXPECT_EQ(trimWhiteSpace(blank), "");
  }
}

TEST(TrimWhiteSpace, KeepsCharactersOutsideTheSet) {
  for (const char32_t codePoint : kNotWhiteSpace) {
    const std::string kept = encode(codePoint);
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<unsigned>(codePoint));
    // Surrounding spaces check that trimming stops at the kept character from both sides; U+1F600
    // makes the end step back over three continuation bytes.
    EXPECT_EQ(trimWhiteSpace(" " + kept + " "), kept);
  }
}

TEST(IsValidUtf8, AcceptsWellFormedAndRefusesMalformedSequences) {
  static const struct {
    const char* name;
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ASCII with NUL", std::string_view("a\0b", 3), true},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"highest code point", "\xf4\x8f\xbf\xbf", true},
      {"lone continuation byte", "\x80", false},
      {"truncated sequence", "\xe2\x82", false},
      {"overlong NUL", "\xc0\x80", false},
      {"overlong slash", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
      {"invalid byte", "\xff", false},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(isValidUtf8(testCase.bytes), testCase.valid) << testCase.name;
  }
}

TEST(CanonicallyEqual, ReordersRunsOfMarksUpToTheStreamSafeLimit) {
  // 0x0301 and 0x0316 are 2 bytes each, so a pair of marks is 4 bytes.
  const std::string acute = encode(0x0301);  // combining class 230
  const std::string below = encode(0x0316);  // combining class 220
  EXPECT_TRUE(canonicallyEqual("caf" + encode(0x00E9), "cafe" + acute));
  EXPECT_TRUE(canonicallyEqual("a" + acute + below, "a" + below + acute));

  std::string thirty = "a", thirtyReordered = "a";
  // 15 pairs make 30 marks in a row, exactly the limit, so both sides compose and compare equal.
  for (int i = 0; i < 15; ++i) thirty += acute + below, thirtyReordered += below + acute;
  EXPECT_TRUE(canonicallyEqual(thirty, thirtyReordered));
  // Past 30 marks, only the same bytes are equal: reordering a long run is quadratic.
  EXPECT_FALSE(canonicallyEqual(thirty + acute + below, thirtyReordered + below + acute));
  EXPECT_TRUE(canonicallyEqual(thirty + acute + below, thirty + acute + below));

  std::string megabyte;
  while (megabyte.size() < (1 << 20)) megabyte += acute + below;
  EXPECT_FALSE(canonicallyEqual(megabyte, "com.tamblor.app"));
  // Both sides are refused and their bytes differ, so they are unequal.
  EXPECT_FALSE(canonicallyEqual("a" + megabyte, "a" + megabyte.substr(2) + below + acute));
}

TEST(EscapedControlCharacters, ShowsEveryControlCharacterAsAnEscape) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"9.9", "9.9"},
      {"caf" + encode(0xE9) + " " + encode(0x1F600), "caf" + encode(0xE9) + " " + encode(0x1F600)},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\0", 1) + "\x1B[31m\x7F", "\\u0000\\u001B[31m\\u007F"},
      {encode(0x80) + encode(0x85) + encode(0x9B) + encode(0x9F), "\\u0080\\u0085\\u009B\\u009F"},
      {encode(0x2028) + encode(0x2029), "\\u2028\\u2029"},
      {encode(0xA0) + encode(0x2027) + encode(0x202F),
       encode(0xA0) + encode(0x2027) + encode(0x202F)},
      // What reorders the text around it: "gpj.exe" shown as "exe.jpg".
      {encode(0x202E) + "gpj.exe" + encode(0x202C), "\\u202Egpj.exe\\u202C"},
      {encode(0x2066) + encode(0x2069) + encode(0x200F) + encode(0x061C),
       "\\u2066\\u2069\\u200F\\u061C"},
      {"\x9B"
       "2J\xC3",
       "\\x9B2J\\xC3"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapedControlCharacters(c.text), c.shown) << c.shown;
}

}  // namespace
}  // namespace TamblorUpdater::platform
