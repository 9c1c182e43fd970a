#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/PlatformError.h"
#include "platform/linux/PropertyListReaders.h"

// XML property lists are read by libxml2's streaming parser, so that everything XML
// allows (either quote style, a byte-order mark, other encodings, comments, CDATA,
// character references) reads as it does on the platform. The document type is never
// fetched and entity declarations are refused, so nothing expands beyond the input.
namespace TamblorUpdater::platform::propertylist {

namespace {

enum class Element { plist, dict, array, key, string, integer, real, date, data, yes, no };

std::optional<Element> elementNamed(std::string_view name) {
  static constexpr std::pair<std::string_view, Element> kNames[] = {
      {"plist", Element::plist}, {"dict", Element::dict},     {"array", Element::array},
      {"key", Element::key},     {"string", Element::string}, {"integer", Element::integer},
      {"real", Element::real},   {"date", Element::date},     {"data", Element::data},
      {"true", Element::yes},    {"false", Element::no},
  };
  for (const auto& [text, element] : kNames)
    if (text == name) return element;
  return std::nullopt;
}

// "<name>". Built by appending: GCC 12 at -O3 takes `"<" + std::string(...)` for an
// overlapping copy (a false -Wrestrict).
std::string tag(std::string_view name) {
  std::string text = "<";
  text.append(name).push_back('>');
  return text;
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isXmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isXmlSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool isDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Decimal or "0x" hexadecimal, signed, within 64 bits (128-bit values are not written
// as XML).
bool validInteger(std::string_view text) {
  text = trimmed(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  std::uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  return !negative || magnitude <= std::uint64_t{1} << 63;
}

bool validReal(std::string_view text) {
  text = trimmed(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out of range reads as infinity, not as a failure.
  return (error == std::errc() || error == std::errc::result_out_of_range) &&
         end == text.data() + text.size();
}

// YYYY-MM-DDTHH:MM:SSZ, the only form writers use.
bool validDate(std::string_view text) {
  text = trimmed(text);
  if (text.starts_with('-')) text.remove_prefix(1);
  const std::size_t yearEnd = text.find('-');
  if (yearEnd == std::string_view::npos || !isDigits(text.substr(0, yearEnd))) return false;
  const std::string_view rest = text.substr(yearEnd);
  static constexpr std::string_view kShape = "-00-00T00:00:00Z";
  if (rest.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const bool digitExpected = kShape[i] == '0';
    if (digitExpected ? !isDigits(rest.substr(i, 1)) : rest[i] != kShape[i]) return false;
  }
  return true;
}

bool validData(std::string_view text) {
  for (const char c : text) {
    const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!base64 && !isXmlSpace(c)) return false;
  }
  return true;
}

// One open element and what has been read inside it.
struct Frame {
  Element element;
  std::string text;
  PropertyListValue value;                                 // dict or array being filled
  std::optional<std::string> key;                          // a dict's key awaiting its value
  std::unordered_map<std::string, std::size_t> positions;  // a dict's keys, by entry
  bool filled = false;                                     // plist: its one value was read
};

class XmlReader {
 public:
  explicit XmlReader(xmlParserCtxtPtr context) : context_(context) {}

  std::optional<PropertyListValue>& result() { return result_; }
  const std::string& failure() const { return failure_; }

  static void startElement(void* reader, const xmlChar* localName, const xmlChar* prefix,
                           const xmlChar*, int, const xmlChar**, int, int, const xmlChar**) {
    guarded(reader, [&](XmlReader& self) { self.open(text(localName), prefix != nullptr); });
  }
  static void endElement(void* reader, const xmlChar*, const xmlChar*, const xmlChar*) {
    guarded(reader, [](XmlReader& self) { self.close(); });
  }
  static void characters(void* reader, const xmlChar* characters, int length) {
    guarded(reader, [&](XmlReader& self) {
      self.addText(std::string_view(reinterpret_cast<const char*>(characters),
                                    static_cast<std::size_t>(length)));
    });
  }
  // Only undeclared entities reach this: the predefined ones arrive as characters.
  static void reference(void* reader, const xmlChar* name) {
    static_cast<XmlReader*>(reader)->stop("unknown entity &" + std::string(text(name)) + ";");
  }
  static void entityDeclaration(void* reader, const xmlChar*, int, const xmlChar*, const xmlChar*,
                                xmlChar*) {
    static_cast<XmlReader*>(reader)->stop("entity declarations are not supported");
  }
  // libxml2's messages are collected from the context once parsing ends.
  static void ignoreError(void*, xmlErrorPtr) {}

 private:
  // No exception may unwind through libxml2's frames: a failure to allocate ends the parse.
  template <typename Step>
  static void guarded(void* reader, Step step) {
    auto& self = *static_cast<XmlReader*>(reader);
    try {
      step(self);
    } catch (const std::bad_alloc&) {
      self.stop("out of memory");
    }
  }

  static std::string_view text(const xmlChar* characters) {
    return reinterpret_cast<const char*>(characters);
  }

  void stop(const std::string& reason) {
    if (failure_.empty()) failure_ = reason;
    xmlStopParser(context_);
  }

  void open(std::string_view name, bool prefixed) {
    if (!failure_.empty()) return;
    const std::optional<Element> element = prefixed ? std::nullopt : elementNamed(name);
    if (!element) return stop("unknown element <" + std::string(name) + ">");
    if (frames_.size() >= static_cast<std::size_t>(kMaxNesting))
      return stop("nesting deeper than " + std::to_string(kMaxNesting));
    if (frames_.empty() && *element == Element::key) return stop("a key outside a dictionary");
    if (!frames_.empty()) {
      Frame& parent = frames_.back();
      switch (parent.element) {
        case Element::plist:
          if (*element == Element::key || *element == Element::plist || parent.filled)
            return stop("a plist holds exactly one value");
          break;
        case Element::dict:
          if ((*element == Element::key) == parent.key.has_value())
            return stop(parent.key ? "a key without a value" : "a value without a key");
          if (*element == Element::plist) return stop("<plist> inside a value");
          break;
        case Element::array:
          if (*element == Element::key || *element == Element::plist)
            return stop(tag(name) + " inside an array");
          break;
        default:
          return stop(tag(name) + " inside a value");
      }
    }
    Frame frame{.element = *element};
    if (*element == Element::dict) frame.value.value = PropertyListValue::Dictionary{};
    if (*element == Element::array) frame.value.value = PropertyListValue::Array{};
    frames_.push_back(std::move(frame));
  }

  void addText(std::string_view characters) {
    if (!failure_.empty() || frames_.empty()) return;
    Frame& frame = frames_.back();
    switch (frame.element) {
      case Element::plist:
      case Element::dict:
      case Element::array:
        if (!trimmed(characters).empty()) stop("text outside a value");
        break;
      default:
        frame.text.append(characters);
    }
  }

  void close() {
    if (!failure_.empty() || frames_.empty()) return;
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    PropertyListValue value;
    switch (frame.element) {
      case Element::plist:
        if (!frame.filled) return stop("an empty plist");
        value = std::move(frame.value);
        break;
      case Element::dict:
        if (frame.key) return stop("a key without a value");
        value = std::move(frame.value);
        break;
      case Element::array:
        value = std::move(frame.value);
        break;
      case Element::key:
      case Element::string:
        value.value = std::move(frame.text);
        break;
      case Element::integer:
        if (!validInteger(frame.text)) return stop("invalid integer");
        break;
      case Element::real:
        if (!validReal(frame.text)) return stop("invalid real");
        break;
      case Element::date:
        if (!validDate(frame.text)) return stop("invalid date");
        break;
      case Element::data:
        if (!validData(frame.text)) return stop("invalid data");
        break;
      case Element::yes:
      case Element::no:
        if (!trimmed(frame.text).empty()) return stop("text in a boolean");
        break;
    }
    if (frames_.empty()) {
      result_ = std::move(value);
      return;
    }
    Frame& parent = frames_.back();
    if (frame.element == Element::key) {
      parent.key = std::move(*value.string());
    } else if (parent.element == Element::plist) {
      parent.value = std::move(value);
      parent.filled = true;
    } else if (parent.element == Element::array) {
      std::get<PropertyListValue::Array>(parent.value.value).push_back(std::move(value));
    } else {
      // A repeated key keeps its last value, as the platform's dictionaries do.
      auto& entries = std::get<PropertyListValue::Dictionary>(parent.value.value);
      const auto [position, inserted] = parent.positions.emplace(*parent.key, entries.size());
      if (inserted)
        entries.emplace_back(std::move(*parent.key), std::move(value));
      else
        entries[position->second].second = std::move(value);
      parent.key.reset();
    }
  }

  xmlParserCtxtPtr context_;
  std::vector<Frame> frames_;
  std::optional<PropertyListValue> result_;
  std::string failure_;
};

struct ContextDeleter {
  void operator()(xmlParserCtxtPtr context) const {
    // A document the parser made on its own (for a document type, say) is not the
    // context's to free.
    if (context->myDoc != nullptr) xmlFreeDoc(context->myDoc);
    xmlFreeParserCtxt(context);
  }
};

}  // namespace

PropertyListValue readXml(std::string_view bytes) {
  if (bytes.empty()) refuse("empty document");
  xmlInitParser();
  xmlSAXHandler handler{};
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = &XmlReader::startElement;
  handler.endElementNs = &XmlReader::endElement;
  handler.characters = &XmlReader::characters;
  handler.ignorableWhitespace = &XmlReader::characters;
  handler.cdataBlock = &XmlReader::characters;
  handler.reference = &XmlReader::reference;
  handler.entityDecl = &XmlReader::entityDeclaration;
  handler.serror = &XmlReader::ignoreError;

  const std::unique_ptr<xmlParserCtxt, ContextDeleter> context(
      xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size())));
  if (!context) refuse("out of memory");
  XmlReader reader(context.get());
  // The context owns its handler: swap ours in only for the parse.
  xmlSAXHandlerPtr ownHandler = context->sax;
  context->sax = &handler;
  context->userData = &reader;
  // Never the network nor the document type's file; libxml2's own depth limit is
  // lifted so that kMaxNesting is the one that applies.
  xmlCtxtUseOptions(context.get(), XML_PARSE_NONET | XML_PARSE_HUGE);
  xmlParseDocument(context.get());
  context->sax = ownHandler;

  if (!reader.failure().empty()) refuse(reader.failure());
  if (!context->wellFormed) {
    const char* message = context->lastError.message;
    refuse(message != nullptr ? std::string(trimmed(message)) : "not well-formed XML");
  }
  if (!reader.result()) refuse("not a property list");
  return std::move(*reader.result());
}

}  // namespace TamblorUpdater::platform::propertylist
