/*
 * Turns the binary property-list form into a PropertyListValue tree for readBinary. BinaryReader
 * first reads the trailer: the widths of offsets and references, the object count, the top object
 * and where the offset table starts. It checks all of these against the buffer and then walks down
 * from the top object through readObject. Strings, arrays and dictionaries are kept; every other
 * object kind is only checked for size and comes back as an empty value. The in-progress marks and
 * the counts of values and text bytes belong to one reader, so each call to readBinary starts from
 * zero.
 */
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/linux/PropertyListReaders.h"

namespace TamblorUpdater::platform::propertylist {

namespace {

// Shared objects may be referenced many times; these bound what sharing can expand to.
constexpr std::size_t kMaxDecodedValues = std::size_t{1} << 20;
// Both counts add up over the whole read, not per object. A dictionary of 1000 values that is
// referenced 2000 times counts 2,000,000 values and is refused, even though its bytes appear only
// once.
constexpr std::size_t kMaxDecodedTextBytes = std::size_t{32} << 20;

// Encodes one code point as UTF-8 in 1 to 4 bytes. For example, U+00E9 becomes 0xC3 (0xC0 | 0xE9
// >> 6) followed by 0xA9 (0x80 | 0xE9 & 0x3F).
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

// Binary form ("bplist00"): header, objects, offset table, 32-byte trailer. Every
// offset, count and reference is checked against the buffer before it is used;
// reference cycles, nesting and the expansion of shared objects are bounded.
class BinaryReader {
 public:
  explicit BinaryReader(std::string_view bytes) : bytes_(bytes) {}

  PropertyListValue read() {
    constexpr std::size_t kHeaderSize = 8;
    constexpr std::size_t kTrailerSize = 32;
    // The buffer must hold at least a header, one object byte and a trailer, so 40 bytes or fewer
    // are refused.
    if (bytes_.size() < kHeaderSize + kTrailerSize + 1) refuse("binary data truncated");
    // With 100 bytes the trailer starts at 68. Offset width is at 74, reference width at 75,
    // object count at 76–83, top object at 84–91 and table offset at 92–99, all big-endian.
    const std::size_t trailer = bytes_.size() - kTrailerSize;
    offsetSize_ = byteAt(trailer + 6);
    referenceSize_ = byteAt(trailer + 7);
    const std::uint64_t objectCount = unsignedAt(trailer + 8, 8);
    const std::uint64_t topObject = unsignedAt(trailer + 16, 8);
    const std::uint64_t tableOffset = unsignedAt(trailer + 24, 8);
    if (!validIntegerSize(offsetSize_) || !validIntegerSize(referenceSize_))
      refuse("invalid binary trailer");
    // The offset table's span must fit before the trailer. For example, with the table at 60, the
    // trailer at 68 and 2-byte offsets there is room for 4 entries, so a count of 5 is refused.
    // The division keeps the product of count and width from overflowing.
    objectsEnd_ = trailer;
    if (objectCount == 0 || objectCount > trailer || topObject >= objectCount ||
        tableOffset < kHeaderSize + 1 || tableOffset > trailer ||
        (trailer - tableOffset) / offsetSize_ < objectCount)
      refuse("invalid binary trailer");
    objectCount_ = static_cast<std::size_t>(objectCount);
    tableOffset_ = static_cast<std::size_t>(tableOffset);
    // From here on the objects end where the offset table starts, so no object may reach into the
    // table or the trailer.
    objectsEnd_ = tableOffset_;
    // One mark per object, cleared when its read finishes. A cycle finds its own mark still set,
    // while a shared object reached again from a sibling does not.
    inProgress_.assign(objectCount_, false);
    return readObject(static_cast<std::size_t>(topObject), 1);
  }

 private:
  // Writers use 1, 2, 4 or 8 bytes, but the platform reads any width up to 8.
  static bool validIntegerSize(unsigned size) { return size >= 1 && size <= 8; }

  unsigned byteAt(std::size_t at) const { return static_cast<unsigned char>(bytes_[at]); }

  std::uint64_t unsignedAt(std::size_t at, std::size_t size) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = (value << 8) | byteAt(at + i);
    return value;
  }

  // Checks that [at, at + count * unit) lies within the object area.
  void requireSpan(std::size_t at, std::uint64_t count, std::size_t unit) const {
    // Compares by division rather than with at + count * unit, so a huge count read from the data
    // cannot wrap around and pass.
    if (at > objectsEnd_ || count > (objectsEnd_ - at) / unit) refuse("object runs past its data");
  }

  std::size_t objectOffset(std::size_t index) const {
    const std::uint64_t offset = unsignedAt(tableOffset_ + index * offsetSize_, offsetSize_);
    // Offsets below 8 would point into the header.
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
    // Depth starts at 1 for the top object and grows by one for each container entered.
    if (depth > kMaxNesting) refuse("nesting deeper than " + std::to_string(kMaxNesting));
    if (inProgress_[index]) refuse("object contains itself");
    countValue();
    std::size_t at = objectOffset(index);
    const unsigned marker = byteAt(at++);
    // The high nibble of the marker picks the type. For the types that are not kept, only their
    // payload's size is checked against the object area.
    switch (marker >> 4) {
      case 0x0:
        // Only these four single-byte markers are accepted in this row. They carry no payload.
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
        // Each UTF-16 unit gives at most 3 UTF-8 bytes (a pair of 2 units gives 4), so units * 3
        // bounds the text before it is decoded.
        countText(units * 3);
        return {utf16ToUtf8(at, static_cast<std::size_t>(units))};
      }
      case 0x8:  // UID
        // A UID's payload is the low nibble plus one byte long.
        requireSpan(at, (marker & 0x0F) + 1, 1);
        return {};
      case 0xA: {  // array
        const std::uint64_t count = countAfterMarker(at, marker);
        requireSpan(at, count, referenceSize_);
        // Containers are marked only while their children are being read. Leaf objects never need
        // the mark because they cannot refer onward.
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
        // The count gives the number of keys, and it is followed by the same number of values.
        // With a count of 2 and 2-byte references, the key references sit at at and at+2, and the
        // values at at+4 and at+6.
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

  // A high surrogate followed by a low one makes one code point. For example, 0xD83D then 0xDE00
  // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate in the last place, or a lone
  // low one, falls through to the check below.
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

}  // namespace

// A new reader for each call, so no marks or counts carry over from one read to the next.
PropertyListValue readBinary(std::string_view bytes) { return BinaryReader(bytes).read(); }

}  // namespace TamblorUpdater::platform::propertylist
