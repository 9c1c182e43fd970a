#include "platform/PropertyList.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/PlatformError.h"

namespace TamblorUpdater::platform {
namespace {

// Writes a binary property list from raw objects (marker byte and body each), with
// 2-byte object references and 4-byte offsets.
std::string binaryPlist(const std::vector<std::string>& objects, std::uint64_t top = 0) {
  std::string out = "bplist00";
  std::vector<std::uint32_t> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    out += object;
  }
  const auto tableOffset = static_cast<std::uint64_t>(out.size());
  for (std::uint32_t offset : offsets)
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(offset >> shift);
  std::string trailer(6, '\0');
  trailer += '\x04';  // offset size
  trailer += '\x02';  // reference size
  for (const std::uint64_t value : {std::uint64_t{objects.size()}, top, tableOffset})
    for (int shift = 56; shift >= 0; shift -= 8) trailer += static_cast<char>(value >> shift);
  return out + trailer;
}

std::string reference(std::size_t index) {
  return {static_cast<char>(index >> 8), static_cast<char>(index & 0xFF)};
}

std::string asciiObject(const std::string& text) {
  return static_cast<char>(0x50 | text.size()) + text;  // short texts only
}

std::string utf16Object(const std::u16string& text) {
  std::string object(1, static_cast<char>(0x60 | text.size()));
  for (char16_t unit : text) {
    object += static_cast<char>(unit >> 8);
    object += static_cast<char>(unit & 0xFF);
  }
  return object;
}

// {key: value} where both are given as raw objects.
std::string oneEntryDictionary(const std::string& key, const std::string& value) {
  return binaryPlist({"\xD1" + reference(1) + reference(2), key, value});
}

std::string toBinary(plist_t root) {
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  std::string result(bytes, length);
  std::free(bytes);
  return result;
}

const char kXml[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<!-- a comment with </dict> inside -->
<dict>
  <key>Name</key><string>Caf&#xE9; &amp; <![CDATA[<b>]]> 𝄞 </string>
  <key>Version</key><integer>12</integer>
  <key>List</key><array><string>a</string><true/><dict/></array>
  <key>Empty</key><string></string>
</dict>
</plist>
)";

TEST(PropertyListTest, ReadsXmlDictionariesArraysAndTexts) {
  const PropertyListValue root = parsePropertyList(kXml);
  ASSERT_NE(root.dictionary(), nullptr);
  ASSERT_NE(root.find("Name"), nullptr);
  EXPECT_EQ(*root.find("Name")->string(), "Caf\u00e9 & <b> \U0001D11E ");
  EXPECT_EQ(root.find("Version")->string(), nullptr);  // a number is never text
  ASSERT_NE(root.find("List")->array(), nullptr);
  EXPECT_EQ(root.find("List")->array()->size(), 3u);
  EXPECT_EQ(*root.find("Empty")->string(), "");
  EXPECT_EQ(root.find("Missing"), nullptr);
  EXPECT_EQ(root.find("Name")->find("x"), nullptr);
}

TEST(PropertyListTest, BinaryFormGivesTheSameValues) {
  plist_t xmlRoot = nullptr;
  plist_from_xml(kXml, sizeof kXml - 1, &xmlRoot);
  ASSERT_NE(xmlRoot, nullptr);
  const std::string binary = toBinary(xmlRoot);
  plist_free(xmlRoot);

  const PropertyListValue fromXml = parsePropertyList(kXml);
  const PropertyListValue fromBinary = parsePropertyList(binary);
  ASSERT_NE(fromBinary.dictionary(), nullptr);
  for (const char* key : {"Name", "Empty"})
    EXPECT_EQ(*fromBinary.find(key)->string(), *fromXml.find(key)->string()) << key;
  EXPECT_EQ(fromBinary.find("Version")->string(), nullptr);
  EXPECT_EQ(fromBinary.find("List")->array()->size(), 3u);
}

TEST(PropertyListTest, BinaryUtf16TextAndRepeatedKeys) {
  const PropertyListValue text =
      parsePropertyList(oneEntryDictionary(utf16Object(u"K\u00e9y"), utf16Object(u"\U0001D11E")));
  EXPECT_EQ(*text.find("K\u00e9y")->string(), "\U0001D11E");

  // A repeated key keeps its last value, as libplist does for XML.
  const std::string repeated =
      binaryPlist({"\xD2" + reference(1) + reference(1) + reference(2) + reference(3),
                   asciiObject("k"), asciiObject("first"), asciiObject("last")});
  const PropertyListValue root = parsePropertyList(repeated);
  ASSERT_EQ(root.dictionary()->size(), 1u);
  EXPECT_EQ(*root.find("k")->string(), "last");
}

std::string nestedXml(int depth) {
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  for (int i = 0; i < depth; ++i) xml += "<array>";
  for (int i = 0; i < depth; ++i) xml += "</array>";
  return xml + "</plist>";
}

// Each array holds the next one; the last is empty.
std::string nestedBinary(std::size_t depth) {
  std::vector<std::string> objects;
  for (std::size_t i = 0; i + 1 < depth; ++i) objects.push_back("\xA1" + reference(i + 1));
  objects.push_back("\xA0");
  return binaryPlist(objects);
}

TEST(PropertyListTest, ModestNestingIsRead) {
  EXPECT_NO_THROW(parsePropertyList(nestedXml(100)));
  EXPECT_NO_THROW(parsePropertyList(nestedBinary(100)));
}

TEST(PropertyListTest, RefusesHostileInputWithoutCrashing) {
  // Shared references that would expand to 2^40 values.
  std::vector<std::string> laughs;
  for (std::size_t i = 0; i < 40; ++i)
    laughs.push_back("\xA2" + reference(i + 1) + reference(i + 1));
  laughs.push_back(asciiObject("lol"));

  std::string references = "<plist><string>";
  for (int i = 0; i < 1'500'000; ++i) references += "&amp;";
  references += "</string></plist>";

  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "this is no property list"},
      {"truncated xml", std::string(kXml, 200)},
      {"truncated binary", nestedBinary(3).substr(0, 30)},
      {"deep xml", nestedXml(200000)},
      {"deep binary", nestedBinary(60000)},
      {"xml over the size bound", std::string(9 << 20, ' ') + kXml},
      {"xml with millions of character references", references},
      {"xml holding &#0;", "<plist><dict><key>a&#0;b</key><string>x</string></dict></plist>"},
      {"xml holding &#x00;", "<plist><dict><key>a</key><string>&#x00;</string></dict></plist>"},
      {"xml holding a NUL byte", std::string("<plist><string>a\0b</string></plist>", 35)},
      {"xml closing inside a quoted processing instruction",
       "<?xml a=\"?>\" <plist><array></array></plist>"},
      {"binary utf-16 key holding U+0000",
       oneEntryDictionary(utf16Object(std::u16string(u"a\0b", 3)), asciiObject("x"))},
      {"binary utf-16 text holding U+0000",
       oneEntryDictionary(asciiObject("k"), utf16Object(std::u16string(u"\0", 1)))},
      {"binary ascii text holding NUL",
       oneEntryDictionary(asciiObject("k"), asciiObject(std::string("a\0", 2)))},
      {"binary unpaired surrogate", oneEntryDictionary(asciiObject("k"), utf16Object(u"\xD800"))},
      {"binary key that is a number", oneEntryDictionary("\x10\x01", asciiObject("x"))},
      {"binary cycle", binaryPlist({"\xA1" + reference(0)})},
      {"binary reference out of range", binaryPlist({"\xA1" + reference(7)})},
      {"binary length past the end", binaryPlist({"\x5F\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF"})},
      {"binary top object out of range", binaryPlist({asciiObject("x")}, 5)},
      {"binary shared references expanding", binaryPlist(laughs)},
  };
  for (const auto& testCase : cases) {
    EXPECT_THROW(parsePropertyList(testCase.bytes), PlatformError) << testCase.name;
  }
}

}  // namespace
}  // namespace TamblorUpdater::platform
