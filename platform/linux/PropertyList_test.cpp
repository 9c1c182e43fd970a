/*
 * Checks parsePropertyList against hand-built XML and binary property lists, against libplist's
 * own binary output, and against hostile input. Binary fixtures are assembled byte by byte.
 * binaryPlist lays the objects after the magic, then an offset table and a 32-byte trailer, and
 * objects point at each other through reference() indices into that table. describe flattens a
 * decoded tree into one compact string, so each case is compared with a single expected text.
 * Refusal cases expect a PlatformError rather than a crash or a partial value.
 */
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

// Big-endian unsigned integer of `size` bytes.
std::string bigEndian(std::uint64_t value, std::size_t size) {
  std::string out;
  // i counts down from size-1 to 0, so the most significant byte comes first. Positions above 7
  // are written as zero rather than shifting a 64-bit value by 64 or more. Example:
  // bigEndian(70000, 4) gives 00 01 11 70.
  for (std::size_t i = size; i-- > 0;) out += static_cast<char>(i < 8 ? value >> (8 * i) : 0);
  return out;
}

// Writes a binary property list from raw objects (marker byte and body each). Objects
// refer to each other through reference(), which must use the same reference size.
std::string binaryPlist(const std::vector<std::string>& objects, std::uint64_t top = 0,
                        std::size_t offsetSize = 4, std::size_t referenceSize = 2) {
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const std::string& object : objects) {
    // Offsets count from the start of the whole output, magic included, so the first object always
    // sits at 8.
    offsets.push_back(out.size());
    out += object;
  }
  const auto tableOffset = static_cast<std::uint64_t>(out.size());
  for (std::uint64_t offset : offsets) out += bigEndian(offset, offsetSize);
  // Six zero bytes, the two width bytes, then three 8-byte fields make a 32-byte trailer. Example:
  // one asciiObject("x") at offset 8, a 4-byte offset table at 10, and the trailer give 46 bytes
  // in all.
  std::string trailer(6, '\0');
  trailer += static_cast<char>(offsetSize);
  trailer += static_cast<char>(referenceSize);
  // In order: object count, index of the top object, and the position where the offset table
  // starts.
  for (const std::uint64_t value : {std::uint64_t{objects.size()}, top, tableOffset})
    trailer += bigEndian(value, 8);
  return out + trailer;
}

// An index into the offset table, not a byte position. Its width must match the referenceSize
// given to binaryPlist, or the reader will split references in the wrong places.
std::string reference(std::size_t index, std::size_t size = 2) { return bigEndian(index, size); }

std::string asciiObject(const std::string& text) {
  // The length goes in the marker's low four bits, so it has to stay below 15. A nibble of 15
  // instead announces a separate length integer, as longObject below uses.
  return static_cast<char>(0x50 | text.size()) + text;  // short texts only
}

std::string utf16Object(const std::u16string& text) {
  // The marker counts UTF-16 units, and each unit is written big-endian. A surrogate pair counts
  // as two: u"\U0001D11E" gives marker 0x62 and four bytes.
  std::string object(1, static_cast<char>(0x60 | text.size()));
  for (char16_t unit : text) {
    object += static_cast<char>(unit >> 8);
    object += static_cast<char>(unit & 0xFF);
  }
  return object;
}

// {key: value} where both are given as raw objects.
std::string oneEntryDictionary(const std::string& key, const std::string& value) {
  // Marker 0xD1 is a one-entry dictionary: key references first, then value references. With the
  // default top of 0, object 0 is the root, object 1 the key and object 2 the value.
  return binaryPlist({"\xD1" + reference(1) + reference(2), key, value});
}

std::string toBinary(plist_t root) {
  char* bytes = nullptr;
  std::uint32_t length = 0;
  // The buffer plist_to_bin returns is copied into a string and then released with std::free.
  plist_to_bin(root, &bytes, &length);
  std::string result(bytes, length);
  std::free(bytes);
  return result;
}

// The comment holding </dict> must not end the dictionary. Name mixes a character reference, an
// entity, CDATA containing markup, a four-byte UTF-8 character and a trailing blank. Empty checks
// that an empty element still decodes as text.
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

// The decoded tree as text: {key=value,...}, [value,...], "text", # for other values.
std::string describe(const PropertyListValue& value) {
  // Text is quoted, and containers recurse with comma separators and bare keys. Booleans, numbers,
  // reals, dates, data, UIDs and sets all show as #, so only shape and text are compared. Expected
  // strings list keys in document order, so they rely on the dictionary keeping that order.
  if (const std::string* text = value.string()) return "\"" + *text + "\"";
  std::string out;
  if (const PropertyListValue::Array* array = value.array()) {
    for (const PropertyListValue& item : *array) out += (out.empty() ? "" : ",") + describe(item);
    return "[" + out + "]";
  }
  if (const PropertyListValue::Dictionary* dictionary = value.dictionary()) {
    for (const auto& [key, item] : *dictionary)
      out += (out.empty() ? "" : ",") + key + "=" + describe(item);
    return "{" + out + "}";
  }
  return "#";
}

std::string utf16WithByteOrderMark(const std::u16string& text) {
  // UTF-16 little-endian after an FF FE mark, low byte first. This is the opposite byte order to
  // utf16Object.
  std::string out = "\xFF\xFE";
  for (const char16_t unit : text) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  }
  return out;
}

// The description of the three identity entries that most XML cases below must decode to.
const char kIdentity[] =
    "{CFBundleIdentifier=\"com.tamblor.app\",CFBundleShortVersionString=\"2.0\","
    "CFBundleVersion=\"200\"}";

// What applications ship as Info.plist, each read as the platform reads it.
TEST(PropertyListTest, ReadsEveryShapeOfInfoPlistThatAppsShip) {
  const std::string identityEntries =
      "<key>CFBundleIdentifier</key><string>com.tamblor.app</string>"
      "<key>CFBundleShortVersionString</key><string>2.0</string>"
      "<key>CFBundleVersion</key><string>200</string>";
  const std::string plainDict = "<dict>" + identityEntries + "</dict>";
  // Declaration and document type are prepended or dropped case by case, so every combination a
  // writer might emit is covered.
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const std::string doctype =
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  // 4 MiB of text, well under the 9 MiB input that the refusal cases use to cross the size bound.
  const std::string longText(4 << 20, 'x');
  std::string manyReferences;
  // Five million bytes of &amp; that decode to a million '&'. Many flat references must be
  // accepted, unlike the nested entities the refusal case builds.
  for (int i = 0; i < 1'000'000; ++i) manyReferences += "&amp;";

  // Each case pairs input bytes with describe's output. The cases include a repeated key resolving
  // to its last value, blanks kept inside text, and UTF-16 and Latin-1 input decoded to UTF-8.
  const struct {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"declaration, document type, tabs",
       declaration + doctype + "<plist version=\"1.0\">\n<dict>\n\t" + identityEntries +
           "\n</dict>\n</plist>\n",
       kIdentity},
      {"single quotes throughout",
       "<?xml version='1.0' encoding='UTF-8'?>\n<!DOCTYPE plist PUBLIC "
       "'-//Apple//DTD PLIST 1.0//EN' 'http://www.apple.com/DTDs/PropertyList-1.0.dtd'>\n"
       "<plist version='1.0'>" +
           plainDict + "</plist>",
       kIdentity},
      {"byte-order mark before the declaration",
       "\xEF\xBB\xBF" + declaration + doctype + "<plist version=\"1.0\">" + plainDict + "</plist>",
       kIdentity},
      {"byte-order mark and no declaration", "\xEF\xBB\xBF<plist>" + plainDict + "</plist>",
       kIdentity},
      {"no declaration, no document type", "<plist version=\"1.0\">" + plainDict + "</plist>",
       kIdentity},
      {"document type without declaration", doctype + "<plist>" + plainDict + "</plist>",
       kIdentity},
      {"declaration without encoding", "<?xml version=\"1.0\"?><plist>" + plainDict + "</plist>",
       kIdentity},
      {"a quoted '>' in an attribute", "<plist version='>'>" + plainDict + "</plist>", kIdentity},
      {"a dictionary without plist element", declaration + plainDict, kIdentity},
      {"comments and processing instructions everywhere",
       declaration +
           "<!-- before --><plist><!-- </dict> --><dict><?pi x?>"
           "<key>CFBundleIdentifier</key><!-- between --><string>com.tamblor.app</string>"
           "<key>CFBundleShortVersionString</key><string>2.0</string><!-- -->"
           "<key>CFBundleVersion</key><string>200</string></dict></plist><!-- after -->\n",
       kIdentity},
      {"CDATA, character and entity references",
       "<plist><dict><key><![CDATA[CFBundle]]>Identifier</key><string>com.&#116;amblor.&#x61;pp"
       "</string><key>CFBundleShortVersionString</key><string><![CDATA[2.0]]></string>"
       "<key>CFBundleVersion</key><string>2<![CDATA[]]>00</string>"
       "<key>Escaped</key><string>&lt;&gt;&amp;&quot;&apos;&#xE9;&#x1F600;<![CDATA[<&>]]></string>"
       "</dict></plist>",
       "{CFBundleIdentifier=\"com.tamblor.app\",CFBundleShortVersionString=\"2.0\","
       "CFBundleVersion=\"200\",Escaped=\"<>&\"'\u00e9\U0001F600<&>\"}"},
      {"line ends, blanks inside tags, empty elements",
       "<?xml version = \"1.0\" ?>\r\n<plist  version = \"1.0\" >\r\n<dict >\r\n"
       "<key >CFBundleIdentifier</key >\r\n<string\n>com.tamblor.app</string >\r\n"
       "<key>CFBundleShortVersionString</key><string>2.0</string>"
       "<key>CFBundleVersion</key><string>200</string>"
       "<key>Flag</key><true />\r\n<key>Empty</key><string/><key>Nothing</key><array/>"
       "<key>Blank</key><dict></dict></dict ></plist >\r\n",
       "{CFBundleIdentifier=\"com.tamblor.app\",CFBundleShortVersionString=\"2.0\","
       "CFBundleVersion=\"200\",Flag=#,Empty=\"\",Nothing=[],Blank={}}"},
      {"text keeps its blanks",
       "<plist><dict><key> k </key><string>\n  two\n  lines \n</string></dict></plist>",
       "{ k =\"\n  two\n  lines \n\"}"},
      {"every value type beside the strings",
       declaration + "<plist><dict>" + identityEntries +
           "<key>LSRequiresNativeExecution</key><true/><key>NSHighResolutionCapable</key><false/>"
           "<key>Count</key><integer>-42</integer><key>Hex</key><integer>0x7FFFFFFFFFFFFFFF</"
           "integer>"
           "<key>Scale</key><real>1.5e3</real><key>Infinite</key><real>-infinity</real>"
           "<key>Built</key><date>2024-02-29T12:00:00Z</date>"
           "<key>Icon</key><data>\n\tAAECAw==\n\t</data>"
           "<key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key>"
           "<array><string>tamblor</string></array></dict></array>"
           "</dict></plist>",
       "{CFBundleIdentifier=\"com.tamblor.app\",CFBundleShortVersionString=\"2.0\","
       "CFBundleVersion=\"200\",LSRequiresNativeExecution=#,NSHighResolutionCapable=#,Count=#,"
       "Hex=#,Scale=#,Infinite=#,Built=#,Icon=#,CFBundleURLTypes=[{CFBundleURLSchemes=[\"tamblor\"]"
       "}]}"},
      {"a repeated key keeps its last value",
       "<plist><dict><key>k</key><string>first</string><key>k</key><string>last</string>"
       "</dict></plist>",
       "{k=\"last\"}"},
      {"UTF-16 with a byte-order mark",
       utf16WithByteOrderMark(
           u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><dict>"
           u"<key>Name</key><string>Caf\u00e9 \U0001D11E</string></dict></plist>"),
       "{Name=\"Caf\u00e9 \U0001D11E\"}"},
      {"Latin-1 declared",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><dict><key>"
       "Name</key><string>Caf\xE9</string></dict></plist>",
       "{Name=\"Caf\u00e9\"}"},
      {"a very long string", "<plist><string>" + longText + "</string></plist>",
       "\"" + longText + "\""},
      {"a million character references", "<plist><string>" + manyReferences + "</string></plist>",
       "\"" + std::string(1'000'000, '&') + "\""},
  };
  for (const auto& c : cases) {
    try {
      // A case that throws is reported with its own message, and the loop goes on with the rest
      // instead of ending the whole check.
      EXPECT_EQ(describe(parsePropertyList(c.bytes)), c.expected) << c.name;
    } catch (const PlatformError& error) {
      ADD_FAILURE() << c.name << ": " << error.what();
    }
  }
}

// Every object type writers produce, under every offset and reference width the platform
// reads (1 to 8 bytes).
TEST(PropertyListTest, ReadsEveryBinaryObjectTypeAndWidth) {
  // All 64 pairs of offset and reference widths; every reference in one document must use the
  // width named in its trailer.
  for (std::size_t offsetSize = 1; offsetSize <= 8; ++offsetSize) {
    for (std::size_t referenceSize = 1; referenceSize <= 8; ++referenceSize) {
      // Binds the current width so that the dictionary, the set and the array all agree with the
      // trailer.
      const auto ref = [&](std::size_t index) { return reference(index, referenceSize); };
      std::vector<std::string> values = {
          std::string("\x08", 1),                     // false
          std::string("\x09", 1),                     // true
          std::string("\x10\x2A", 2),                 // 1-byte integer
          std::string("\x11\x01\x00", 3),             // 2-byte integer
          "\x12" + bigEndian(70000, 4),               // 4-byte integer
          "\x13" + bigEndian(~std::uint64_t{0}, 8),   // 8-byte integer (-1)
          "\x14" + bigEndian(1, 16),                  // 16-byte integer
          "\x22" + bigEndian(0x3FC00000, 4),          // 4-byte real
          "\x23" + bigEndian(0x3FF8000000000000, 8),  // 8-byte real
          "\x33" + bigEndian(0x41C0000000000000, 8),  // date
          std::string("\x42\x00\xFF", 3),             // data
          std::string("\x80\x05", 2),                 // UID
          "\xC1" + ref(1),                            // set
          std::string("\xD0", 1),                     // empty dictionary
          std::string("\xA0", 1),                     // empty array
          asciiObject("text"),
      };
      // The array of those values comes last, so that every offset fits in one byte.
      const std::size_t firstValue = 4;
      // Objects 0 to 3 are the dictionary, "k", "s" and the UTF-16 text. The 16 values follow at 4
      // to 19, so the array is object 20.
      const std::size_t arrayIndex = firstValue + values.size();
      std::vector<std::string> objects = {
          "\xD2" + ref(1) + ref(2) + ref(arrayIndex) + ref(3),
          asciiObject("k"),
          asciiObject("s"),
          utf16Object(u"Caf\u00e9"),
      };
      // Marker 0xAF has length nibble 15, so the count follows as a one-byte integer object
      // (0x10), here 16, which would not fit in the nibble.
      std::string array = "\xAF\x10" + std::string(1, static_cast<char>(values.size()));
      for (std::size_t i = 0; i < values.size(); ++i) array += ref(firstValue + i);
      // Values go straight after the four leading objects, so value i lands at index firstValue +
      // i as the array expects.
      objects.insert(objects.end(), values.begin(), values.end());
      objects.push_back(array);

      // Thirteen # for the booleans, the five integers, the two reals, the date, the data, the UID
      // and the set. The set therefore is not exposed as an array.
      const std::string expected = "{k=[#,#,#,#,#,#,#,#,#,#,#,#,#,{},[],\"text\"],s=\"Caf\u00e9\"}";
      try {
        EXPECT_EQ(describe(parsePropertyList(binaryPlist(objects, 0, offsetSize, referenceSize))),
                  expected)
            << "offsets " << offsetSize << ", references " << referenceSize;
      } catch (const PlatformError& error) {
        ADD_FAILURE() << "offsets " << offsetSize << ", references " << referenceSize << ": "
                      << error.what();
      }
    }
  }

  // A long text, its length in the integer that follows the marker.
  const std::string longText(1 << 20, 'y');
  // 0x5F means the length follows as an integer object. 0x12 makes that a 4-byte integer, enough
  // for 1 MiB (0x100000).
  const std::string longObject = "\x5F\x12" + bigEndian(longText.size(), 4) + longText;
  EXPECT_EQ(describe(parsePropertyList(binaryPlist({longObject}))), "\"" + longText + "\"");
}

TEST(PropertyListTest, ReadsXmlDictionariesArraysAndTexts) {
  // The decoded root must be the dictionary, not the comment that precedes it.
  const PropertyListValue root = parsePropertyList(kXml);
  ASSERT_NE(root.dictionary(), nullptr);
  ASSERT_NE(root.find("Name"), nullptr);
  // The character reference becomes é, &amp; becomes &, the CDATA stays literal <b>, and the
  // trailing blank survives.
  EXPECT_EQ(*root.find("Name")->string(), "Caf\u00e9 & <b> \U0001D11E ");
  EXPECT_EQ(root.find("Version")->string(), nullptr);  // a number is never text
  ASSERT_NE(root.find("List")->array(), nullptr);
  // Three items: "a", true and an empty dictionary.
  EXPECT_EQ(root.find("List")->array()->size(), 3u);
  EXPECT_EQ(*root.find("Empty")->string(), "");
  EXPECT_EQ(root.find("Missing"), nullptr);
  // find on a non-dictionary value returns null, since its dictionary() is null.
  EXPECT_EQ(root.find("Name")->find("x"), nullptr);
}

TEST(PropertyListTest, BinaryFormGivesTheSameValues) {
  plist_t xmlRoot = nullptr;
  // sizeof counts the terminating NUL, so one byte is dropped to hand libplist only the document.
  plist_from_xml(kXml, sizeof kXml - 1, &xmlRoot);
  ASSERT_NE(xmlRoot, nullptr);
  const std::string binary = toBinary(xmlRoot);
  plist_free(xmlRoot);

  const PropertyListValue fromXml = parsePropertyList(kXml);
  const PropertyListValue fromBinary = parsePropertyList(binary);
  ASSERT_NE(fromBinary.dictionary(), nullptr);
  // Only the texts are compared directly. Other values are checked through their shape, since
  // describe and the value accessors expose no more.
  for (const char* key : {"Name", "Empty"})
    EXPECT_EQ(*fromBinary.find(key)->string(), *fromXml.find(key)->string()) << key;
  EXPECT_EQ(fromBinary.find("Version")->string(), nullptr);
  EXPECT_EQ(fromBinary.find("List")->array()->size(), 3u);
}

TEST(PropertyListTest, BinaryUtf16TextAndRepeatedKeys) {
  // Both the key and the value arrive as UTF-16 and must come back as UTF-8; the value is a
  // surrogate pair that has to be joined into one four-byte character.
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
  // Object i is a one-element array (0xA1) pointing at i+1, and the root is object 0. With
  // two-byte references the depth must stay under 65536; the 60000 used below fits.
  std::vector<std::string> objects;
  for (std::size_t i = 0; i + 1 < depth; ++i) objects.push_back("\xA1" + reference(i + 1));
  objects.push_back("\xA0");
  return binaryPlist(objects);
}

TEST(PropertyListTest, ModestNestingIsRead) {
  // 100 levels is far below kMaxNesting, which is 512.
  EXPECT_NO_THROW(parsePropertyList(nestedXml(100)));
  EXPECT_NO_THROW(parsePropertyList(nestedBinary(100)));
}

TEST(PropertyListTest, RefusesHostileInputWithoutCrashing) {
  // Shared references that would expand to 2^40 values.
  std::vector<std::string> laughs;
  // Each array holds two references to the next, so 41 objects stand for 2^40 leaves.
  for (std::size_t i = 0; i < 40; ++i)
    laughs.push_back("\xA2" + reference(i + 1) + reference(i + 1));
  laughs.push_back(asciiObject("lol"));

  // Entity a0 is two copies of a, and each later entity doubles the one before it. So a29 names
  // 2^30 copies of "lol".
  std::string laughsXml = "<!DOCTYPE plist [<!ENTITY a \"lol\">";
  for (int i = 0; i < 30; ++i) {
    const std::string previous = i == 0 ? "a" : "a" + std::to_string(i - 1);
    laughsXml += "<!ENTITY a" + std::to_string(i) + " \"&" + previous + ";&" + previous + ";\">";
  }
  laughsXml += "]><plist><string>&a29;</string></plist>";
  // One small dictionary, used twice in a row and with trailing text, to make documents with more
  // than a root.
  const std::string dict = "<dict><key>k</key><string>v</string></dict>";

  // Each case must be refused with a PlatformError. The truncated binary is nestedBinary(3): 8
  // magic bytes, 7 of objects, 12 of offsets and a 32-byte trailer make 59 bytes, and cutting at
  // 30 ends inside the trailer. The widths 0 and 9 fall outside the 1 to 8 the reader takes. The
  // NUL-byte string gives its length of 35 explicitly so the embedded NUL is kept.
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
      {"xml expanding entities", laughsXml},
      {"xml naming an external entity",
       "<!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><plist><string>&x;</string>"
       "</plist>"},
      {"xml with an undeclared entity", "<plist><string>&nbsp;</string></plist>"},
      {"xml with an undeclared entity and an external document type",
       "<!DOCTYPE plist SYSTEM \"file:///nonexistent.dtd\"><plist><string>&x;</string></plist>"},
      {"xml with mismatched tags", "<plist><dict></array></plist>"},
      {"xml with an unknown element", "<plist><dict><key>k</key><thing/></dict></plist>"},
      {"xml with a namespaced element", "<plist xmlns:x=\"u\"><x:dict/></plist>"},
      {"xml with two values in the plist", "<plist><dict/><dict/></plist>"},
      {"xml with an empty plist", "<plist></plist>"},
      {"xml with a plist in a plist", "<plist><plist><dict/></plist></plist>"},
      {"xml with text between entries", "<plist><dict>text<key>k</key><string/></dict></plist>"},
      {"xml with a key without a value", "<plist><dict><key>k</key></dict></plist>"},
      {"xml with a value without a key", "<plist><dict><string>v</string></dict></plist>"},
      {"xml with two keys in a row", "<plist><dict><key>a</key><key>b</key><true/></dict></plist>"},
      {"xml with a key in an array", "<plist><array><key>k</key></array></plist>"},
      {"xml with an element in a string", "<plist><string>a<b/></string></plist>"},
      {"xml with a key at the top", "<key>k</key>"},
      {"xml with an invalid integer", "<plist><integer>12abc</integer></plist>"},
      {"xml with an integer beyond 64 bits",
       "<plist><integer>18446744073709551616</integer></plist>"},
      {"xml with an invalid real", "<plist><real>1.5.3</real></plist>"},
      {"xml with an invalid date", "<plist><date>yesterday</date></plist>"},
      {"xml with invalid data", "<plist><data>!!</data></plist>"},
      {"xml with text in a boolean", "<plist><true>yes</true></plist>"},
      {"xml with two roots", dict + dict},
      {"xml with text after the root", dict + "trailing"},
      {"xml with invalid UTF-8", "<plist><string>\xC3\x28</string></plist>"},
      {"xml with an unknown encoding", "<?xml version=\"1.0\" encoding=\"x-none\"?>" + dict},
      {"xml with an unquoted attribute", "<plist version=1.0>" + dict + "</plist>"},
      {"binary offset width 0", binaryPlist({asciiObject("x")}, 0, 0, 2)},
      {"binary reference width 9", binaryPlist({asciiObject("x")}, 0, 4, 9)},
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
    // A different exception type, or none at all, fails the case just as a crash would.
    EXPECT_THROW(parsePropertyList(testCase.bytes), PlatformError) << testCase.name;
  }
}

}  // namespace
}  // namespace TamblorUpdater::platform
