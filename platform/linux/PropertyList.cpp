#include "platform/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/PlatformError.h"

// Binary property lists are decoded by the bounded reader below; XML ones by libplist,
// after a scan of the markup that bounds what libplist 2.2 cannot take safely (nesting
// its recursive free cannot unwind, U+0000 that its string accessors assert on).
namespace TamblorUpdater::platform {

namespace {

// Generous for an Info.plist or a tool report, small enough that parsing stays cheap.
constexpr std::size_t kMaxPropertyListSize = std::size_t{8} << 20;
constexpr int kMaxNesting = 512;
// Binary objects may be shared by reference; these bound what sharing can expand to.
constexpr std::size_t kMaxDecodedValues = std::size_t{1} << 20;
constexpr std::size_t kMaxDecodedTextBytes = std::size_t{32} << 20;
// Bytes libplist may move while decoding XML character references.
constexpr std::uint64_t kMaxEntityWork = std::uint64_t{1} << 28;

[[noreturn]] void refuse(const std::string& reason) {
  throw PlatformError("Cannot parse property list: " + reason);
}

void appendUtf8(std::string& out, std::uint32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// ---------------------------------------------------------------------------------
// Binary form ("bplist00"): header, objects, offset table, 32-byte trailer. Every
// offset, count and reference is checked against the buffer before it is used;
// reference cycles, nesting and the expansion of shared objects are bounded.
class BinaryReader {
 public:
  explicit BinaryReader(std::string_view bytes) : bytes_(bytes) {}

  PropertyListValue read() {
    constexpr std::size_t kHeaderSize = 8;
    constexpr std::size_t kTrailerSize = 32;
    if (bytes_.size() < kHeaderSize + kTrailerSize + 1) refuse("binary data truncated");
    const std::size_t trailer = bytes_.size() - kTrailerSize;
    offsetSize_ = byteAt(trailer + 6);
    referenceSize_ = byteAt(trailer + 7);
    const std::uint64_t objectCount = unsignedAt(trailer + 8, 8);
    const std::uint64_t topObject = unsignedAt(trailer + 16, 8);
    const std::uint64_t tableOffset = unsignedAt(trailer + 24, 8);
    if (!validIntegerSize(offsetSize_) || !validIntegerSize(referenceSize_))
      refuse("invalid binary trailer");
    objectsEnd_ = trailer;
    if (objectCount == 0 || objectCount > trailer || topObject >= objectCount ||
        tableOffset < kHeaderSize + 1 || tableOffset > trailer ||
        (trailer - tableOffset) / offsetSize_ < objectCount)
      refuse("invalid binary trailer");
    objectCount_ = static_cast<std::size_t>(objectCount);
    tableOffset_ = static_cast<std::size_t>(tableOffset);
    objectsEnd_ = tableOffset_;
    inProgress_.assign(objectCount_, false);
    return readObject(static_cast<std::size_t>(topObject), 1);
  }

 private:
  static bool validIntegerSize(unsigned size) {
    return size == 1 || size == 2 || size == 4 || size == 8;
  }

  unsigned byteAt(std::size_t at) const { return static_cast<unsigned char>(bytes_[at]); }

  std::uint64_t unsignedAt(std::size_t at, std::size_t size) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = (value << 8) | byteAt(at + i);
    return value;
  }

  // Checks that [at, at + count * unit) lies within the object area.
  void requireSpan(std::size_t at, std::uint64_t count, std::size_t unit) const {
    if (at > objectsEnd_ || count > (objectsEnd_ - at) / unit) refuse("object runs past its data");
  }

  std::size_t objectOffset(std::size_t index) const {
    const std::uint64_t offset = unsignedAt(tableOffset_ + index * offsetSize_, offsetSize_);
    if (offset < 8 || offset >= objectsEnd_) refuse("object offset out of range");
    return static_cast<std::size_t>(offset);
  }

  std::size_t referenceAt(std::size_t at) const {
    const std::uint64_t reference = unsignedAt(at, referenceSize_);
    if (reference >= objectCount_) refuse("object reference out of range");
    return static_cast<std::size_t>(reference);
  }

  // The element count in a marker's low nibble, or in the integer object after it.
  std::uint64_t countAfterMarker(std::size_t& at, unsigned marker) const {
    const unsigned nibble = marker & 0x0F;
    if (nibble != 0x0F) return nibble;
    requireSpan(at, 1, 1);
    const unsigned intMarker = byteAt(at);
    if ((intMarker & 0xF0) != 0x10 || (intMarker & 0x0F) > 3) refuse("invalid object length");
    const std::size_t size = std::size_t{1} << (intMarker & 0x0F);
    requireSpan(at + 1, size, 1);
    const std::uint64_t count = unsignedAt(at + 1, size);
    at += 1 + size;
    return count;
  }

  void countValue() {
    if (++decodedValues_ > kMaxDecodedValues) refuse("too many values");
  }

  void countText(std::uint64_t size) {
    decodedTextBytes_ += static_cast<std::size_t>(size);
    if (decodedTextBytes_ > kMaxDecodedTextBytes) refuse("too much text");
  }

  PropertyListValue readObject(std::size_t index, int depth) {
    if (depth > kMaxNesting) refuse("nesting deeper than " + std::to_string(kMaxNesting));
    if (inProgress_[index]) refuse("object contains itself");
    countValue();
    std::size_t at = objectOffset(index);
    const unsigned marker = byteAt(at++);
    switch (marker >> 4) {
      case 0x0:
        if (marker != 0x00 && marker != 0x08 && marker != 0x09 && marker != 0x0F)
          refuse("unknown object type");
        return {};
      case 0x1:  // integer of 2^n bytes
        if ((marker & 0x0F) > 4) refuse("invalid integer");
        requireSpan(at, std::size_t{1} << (marker & 0x0F), 1);
        return {};
      case 0x2:  // real
        if ((marker & 0x0F) != 2 && (marker & 0x0F) != 3) refuse("invalid real");
        requireSpan(at, std::size_t{1} << (marker & 0x0F), 1);
        return {};
      case 0x3:  // date
        if (marker != 0x33) refuse("invalid date");
        requireSpan(at, 8, 1);
        return {};
      case 0x4: {  // data
        const std::uint64_t size = countAfterMarker(at, marker);
        requireSpan(at, size, 1);
        return {};
      }
      case 0x5: {  // ASCII string
        const std::uint64_t size = countAfterMarker(at, marker);
        requireSpan(at, size, 1);
        countText(size);
        std::string text(bytes_.substr(at, static_cast<std::size_t>(size)));
        if (text.find('\0') != std::string::npos) refuse("text holds U+0000");
        return {std::move(text)};
      }
      case 0x6: {  // UTF-16BE string
        const std::uint64_t units = countAfterMarker(at, marker);
        requireSpan(at, units, 2);
        countText(units * 3);
        return {utf16ToUtf8(at, static_cast<std::size_t>(units))};
      }
      case 0x8:  // UID
        requireSpan(at, (marker & 0x0F) + 1, 1);
        return {};
      case 0xA: {  // array
        const std::uint64_t count = countAfterMarker(at, marker);
        requireSpan(at, count, referenceSize_);
        inProgress_[index] = true;
        PropertyListValue::Array array;
        array.reserve(static_cast<std::size_t>(count));
        for (std::size_t i = 0; i < count; ++i)
          array.push_back(readObject(referenceAt(at + i * referenceSize_), depth + 1));
        inProgress_[index] = false;
        return {std::move(array)};
      }
      case 0xC: {  // set: not read, but its references must be sound
        const std::uint64_t count = countAfterMarker(at, marker);
        requireSpan(at, count, referenceSize_);
        return {};
      }
      case 0xD: {  // dictionary: all keys, then all values
        const std::uint64_t count = countAfterMarker(at, marker);
        requireSpan(at, count, 2 * std::size_t{referenceSize_});
        inProgress_[index] = true;
        PropertyListValue::Dictionary dictionary;
        std::unordered_map<std::string, std::size_t> positions;
        for (std::size_t i = 0; i < count; ++i) {
          PropertyListValue key = readObject(referenceAt(at + i * referenceSize_), depth + 1);
          if (!key.string()) refuse("dictionary key is not a string");
          PropertyListValue value =
              readObject(referenceAt(at + (count + i) * referenceSize_), depth + 1);
          // As in the XML form, a repeated key keeps its last value.
          const auto [position, inserted] = positions.emplace(*key.string(), dictionary.size());
          if (inserted)
            dictionary.emplace_back(std::move(*key.string()), std::move(value));
          else
            dictionary[position->second].second = std::move(value);
        }
        inProgress_[index] = false;
        return {std::move(dictionary)};
      }
      default:
        refuse("unknown object type");
    }
  }

  std::string utf16ToUtf8(std::size_t at, std::size_t units) const {
    std::string text;
    text.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
      std::uint32_t unit = static_cast<std::uint32_t>(unsignedAt(at + 2 * i, 2));
      if (unit == 0) refuse("text holds U+0000");
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
        const auto low = static_cast<std::uint32_t>(unsignedAt(at + 2 * (i + 1), 2));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          appendUtf8(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) refuse("text holds an unpaired surrogate");
      appendUtf8(text, unit);
    }
    return text;
  }

  std::string_view bytes_;
  unsigned offsetSize_ = 0;
  unsigned referenceSize_ = 0;
  std::size_t objectCount_ = 0;
  std::size_t tableOffset_ = 0;
  std::size_t objectsEnd_ = 0;
  std::vector<bool> inProgress_;
  std::size_t decodedValues_ = 0;
  std::size_t decodedTextBytes_ = 0;
};

// ---------------------------------------------------------------------------------
// XML form: a strict scan of the markup before libplist sees it. Every "<" outside a
// comment, CDATA section or processing instruction starts a tag, with the same token
// boundaries libplist 2.2 uses, so the element depth counted here bounds the depth of
// the tree libplist builds. Markup the two could read differently is refused.

bool startsWith(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.substr(at, prefix.size()) == prefix;
}

// True when a numeric character reference ("&#..." after the "&#") may decode to 0
// under strtoull, as libplist decodes it.
bool referenceMayBeZero(std::string_view text, std::size_t at) {
  int base = 10;
  if (at < text.size() && (text[at] == 'x' || text[at] == 'X')) {
    base = 16;
    ++at;
  }
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  if (base == 16 && startsWith(text, at, "0x")) at += 2;
  if (base == 16 && startsWith(text, at, "0X")) at += 2;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    const bool digit = (c >= '0' && c <= '9') ||
                       (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit) break;
    if (c != '0') return false;
  }
  return true;
}

void checkXmlMarkup(std::string_view xml) {
  if (xml.find('\0') != std::string_view::npos) refuse("text holds U+0000");
  for (std::size_t at = xml.find("&#"); at != std::string_view::npos; at = xml.find("&#", at + 2))
    if (referenceMayBeZero(xml, at + 2)) refuse("text holds U+0000");

  int depth = 0;
  std::size_t at = 0;
  // libplist decodes each entity by moving the rest of its text: bound the work.
  std::size_t textStart = 0;
  std::uint64_t entityWork = 0;
  const auto endText = [&](std::size_t end) {
    const std::string_view text = xml.substr(textStart, end - textStart);
    entityWork +=
        static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '&')) * text.size();
    if (entityWork > kMaxEntityWork) refuse("too many character references");
  };
  const auto skipPast = [&](std::string_view terminator) {
    const std::size_t end = xml.find(terminator, at);
    if (end == std::string_view::npos) refuse("unterminated markup");
    const std::string_view body = xml.substr(at, end - at);
    at = end + terminator.size();
    return body;
  };
  while ((at = xml.find('<', at)) != std::string_view::npos) {
    if (startsWith(xml, at, "<!--")) {
      at += 4;
      skipPast("-->");
    } else if (startsWith(xml, at, "<![CDATA[")) {
      at += 9;
      skipPast("]]>");
    } else if (startsWith(xml, at, "<?")) {
      at += 2;
      // libplist skips quoted text while looking for "?>": agree only when the quotes
      // before the first "?>" are balanced.
      const std::string_view body = skipPast("?>");
      if (std::count(body.begin(), body.end(), '"') % 2 != 0) refuse("ambiguous markup");
    } else if (startsWith(xml, at, "<!DOCTYPE")) {
      at += 9;
      const std::string_view body = skipPast(">");
      if (body.find_first_of("['\"<") != std::string_view::npos) {
        // Quoted identifiers are fine so long as no ">" hides inside them.
        if (body.find_first_of("['<") != std::string_view::npos ||
            std::count(body.begin(), body.end(), '"') % 2 != 0)
          refuse("unsupported document type declaration");
      }
    } else if (startsWith(xml, at, "<!")) {
      refuse("unsupported markup");
    } else {
      endText(at);
      ++at;
      const bool closing = at < xml.size() && xml[at] == '/';
      // A tag ends at the first ">" outside double quotes; single quotes are read
      // differently by libplist and XML, so they are refused.
      bool quoted = false;
      std::size_t end = at;
      for (; end < xml.size(); ++end) {
        const char c = xml[end];
        if (c == '"') quoted = !quoted;
        if (!quoted && (c == '\'' || c == '<')) refuse("unsupported markup");
        if (!quoted && c == '>') break;
      }
      if (end == xml.size()) refuse("unterminated markup");
      const bool selfClosing = xml[end - 1] == '/';
      at = end + 1;
      textStart = at;
      if (closing) {
        --depth;
      } else if (!selfClosing && ++depth > kMaxNesting) {
        refuse("nesting deeper than " + std::to_string(kMaxNesting));
      }
    }
  }
}

struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistHolder = std::unique_ptr<void, PlistDeleter>;

struct FreeDeleter {
  void operator()(void* memory) const { std::free(memory); }
};

PropertyListValue fromLibplist(plist_t node, int depth) {
  if (depth > kMaxNesting) refuse("nesting deeper than " + std::to_string(kMaxNesting));
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      if (text == nullptr) return {};
      return {std::string(text, static_cast<std::size_t>(length))};
    }
    case PLIST_ARRAY: {
      PropertyListValue::Array array;
      const std::uint32_t size = plist_array_get_size(node);
      array.reserve(size);
      for (std::uint32_t i = 0; i < size; ++i)
        array.push_back(fromLibplist(plist_array_get_item(node, i), depth + 1));
      return {std::move(array)};
    }
    case PLIST_DICT: {
      PropertyListValue::Dictionary dictionary;
      plist_dict_iter rawIterator = nullptr;
      plist_dict_new_iter(node, &rawIterator);
      const std::unique_ptr<void, FreeDeleter> iterator(rawIterator);
      while (true) {
        char* rawKey = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, rawIterator, &rawKey, &value);
        const std::unique_ptr<char, FreeDeleter> key(rawKey);
        if (value == nullptr) break;
        if (rawKey == nullptr) refuse("dictionary key is not a string");
        dictionary.emplace_back(rawKey, fromLibplist(value, depth + 1));
      }
      return {std::move(dictionary)};
    }
    default:
      return {};
  }
}

PropertyListValue parseXml(std::string_view bytes) {
  checkXmlMarkup(bytes);
  plist_t root = nullptr;
  plist_from_xml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  const PlistHolder holder(root);
  if (root == nullptr) refuse("not a property list");
  return fromLibplist(root, 1);
}

}  // namespace

const PropertyListValue* PropertyListValue::find(std::string_view key) const {
  const Dictionary* entries = dictionary();
  if (entries == nullptr) return nullptr;
  for (const auto& [name, entry] : *entries)
    if (name == key) return &entry;
  return nullptr;
}

PropertyListValue parsePropertyList(std::string_view bytes) {
  if (bytes.size() > kMaxPropertyListSize)
    refuse("larger than " + std::to_string(kMaxPropertyListSize) + " bytes");
  if (bytes.substr(0, 8) == "bplist00") return BinaryReader(bytes).read();
  return parseXml(bytes);
}

}  // namespace TamblorUpdater::platform
