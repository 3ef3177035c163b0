/*
 * Turns an XML property list into a value tree in one pass over expat's events, without building a
 * document first. Opening tags push a frame, character data gathers in one buffer, and closing
 * tags pop the frame, convert the text and hand the value to the frame below, or to the result at
 * the outermost level. Grammar is checked at the opening tag, so the closing side can rely on a
 * key being there for each dictionary value. The first problem found stops the parser and becomes
 * the returned failure.
 */
#include "common/xml_plist.h"

#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "common/base64.h"

namespace tey {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

// Joins pieces by appending: chains of operator+ on a temporary trip GCC 12's -Wrestrict.
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const auto piece : pieces) out.append(piece);
  return out;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Decimal or 0x-hexadecimal, signed. The value is kept as 64 bits: above 2^63-1 it reads as the
// negative number with the same bits, as the binary encoding's reader does.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  text = trimmed(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  // A bare "0x" has no digits after the prefix; it stays decimal and is refused at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Tested before multiplying, so the product cannot wrap. In decimal, 1844674407370955161
    // followed by 5 is exactly 2^64-1 and passes; followed by 6 it is refused.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
    magnitude = magnitude * base + digit;
  }
  if (negative) {
    // 2^63 itself is allowed, as the magnitude of the smallest 64-bit integer. Negating in
    // unsigned arithmetic avoids the signed overflow that negating that value would cause.
    if (magnitude > std::uint64_t{1} << 63) return std::nullopt;
    return static_cast<std::int64_t>(~magnitude + 1);
  }
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parseReal(std::string_view text) {
  // strtod needs a terminating zero, which a view does not promise, hence the copy. The whole copy
  // must be consumed, so "1.5x" is refused, while the words strtod knows, such as "inf" and "nan",
  // are accepted.
  const std::string copy(trimmed(text));
  if (copy.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;  // out of range: strtod's infinity or zero, as the value's nearest double
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day is the last day of its year and needs no
  // special case. For 1970-01-01 the year becomes 1969, era 4, year of era 369, day of year 306
  // and day of era 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z", UTC.
std::optional<double> parseDate(std::string_view text) {
  text = trimmed(text);
  // Reads exactly width digits at a fixed place, and gives nothing when the text is too short or
  // holds anything else.
  const auto number = [&](std::size_t at, std::size_t width) -> std::optional<unsigned> {
    if (at + width > text.size()) return std::nullopt;
    unsigned n = 0;
    for (std::size_t i = at; i < at + width; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return n;
  };
  const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2),
             mi = number(14, 2), s = number(17, 2);
  // The size test comes before the separators are indexed; 20 is the length of a date without a
  // fraction.
  if (!y || !mo || !d || !h || !mi || !s || text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      text[10] != 'T' || text[13] != ':' || text[16] != ':' || text.back() != 'Z') {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60) {
    return std::nullopt;
  }
  double fraction = 0;
  // What lies between the seconds and the final Z: for a text ending in "00.25Z" this is ".25",
  // which adds 2 * 0.1 and 5 * 0.01. A point without digits is refused.
  const std::string_view rest = text.substr(19, text.size() - 20);
  if (!rest.empty()) {
    if (rest[0] != '.' || rest.size() < 2) return std::nullopt;
    double scale = 0.1;
    for (const char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      fraction += (c - '0') * scale;
      scale /= 10;
    }
  }
  const std::int64_t days = daysFromCivil(*y, *mo, *d);
  return static_cast<double>(days * 86400 + *h * 3600 + *mi * 60 + *s) + fraction;
}

// One expat parser per thread, reset between documents: a new parser asks the kernel for a
// random hash salt, a system call per Info.plist read. The salt is drawn once per thread
// instead and set again after each reset (a reset clears it).
class ThreadParser {
 public:
  ThreadParser() = default;
  ThreadParser(const ThreadParser&) = delete;
  ThreadParser& operator=(const ThreadParser&) = delete;
  ~ThreadParser() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }

  // The thread's parser, ready for a document; nothing when it is in use already (a reader
  // inside a reader) or cannot be made. release() gives it back.
  XML_Parser acquire() {
    if (busy_) return nullptr;
    if (parser_ == nullptr) {
      parser_ = XML_ParserCreate("UTF-8");
      if (parser_ == nullptr) return nullptr;
      // One draw gives 32 bits; shifting the first by 16 and mixing in a second spreads the salt
      // over 48 bits where unsigned long has 64.
      salt_ = static_cast<unsigned long>(std::random_device{}());
      salt_ = salt_ << 16 ^ static_cast<unsigned long>(std::random_device{}());
    } else if (XML_ParserReset(parser_, "UTF-8") != XML_TRUE) {
      // A parser that cannot be reset is dropped, so the next acquire() makes a new one; this
      // caller gets nothing and has to use a parser of its own.
      XML_ParserFree(parser_);
      parser_ = nullptr;
      return nullptr;
    }
    XML_SetHashSalt(parser_, salt_ | 1);  // never 0, which would ask the kernel again
    busy_ = true;
    return parser_;
  }
  void release() { busy_ = false; }

 private:
  XML_Parser parser_ = nullptr;
  unsigned long salt_ = 0;
  bool busy_ = false;
};

// Reads one document: run() moves the result out, so a second run needs a new Reader. It must be
// destroyed on the thread that made it, because the parser it borrows belongs to that thread.
class Reader {
 public:
  explicit Reader(int maxDepth) : maxDepth_(maxDepth) {
    // When the thread's parser is busy, as when one Reader is made while another lives, this
    // Reader creates its own and frees it at the end.
    static thread_local ThreadParser threadParser;
    parser_ = threadParser.acquire();
    if (parser_ != nullptr) {
      lent_ = &threadParser;
    } else {
      parser_ = XML_ParserCreate("UTF-8");
    }
  }
  ~Reader() {
    // A lent parser is only marked free. Its handlers and user data still point at this Reader
    // until the next acquire() resets them.
    if (lent_ != nullptr) {
      lent_->release();
    } else if (parser_ != nullptr) {
      XML_ParserFree(parser_);
    }
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Expected<PlistValue> run(std::string_view document) {
    if (parser_ == nullptr) return Failure{"out of memory", 0};
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Reader::onStart, &Reader::onEnd);
    XML_SetCharacterDataHandler(parser_, &Reader::onText);
    XML_SetEntityDeclHandler(parser_, &Reader::onEntity);
    XML_SetSkippedEntityHandler(parser_, &Reader::onSkippedEntity);
    // One call per chunk: the length argument is an int, and the parser copies what it has not
    // finished of a chunk, so a chunk is kept small.
    constexpr std::size_t kChunk = 1 << 20;
    // The body runs at least once, so an empty document still reaches expat and gets its error. A
    // document of 2.5 MiB goes in as 1, 1 and 0.5 MiB, the last one marked final.
    do {
      const std::size_t n = std::min(document.size(), kChunk);
      const bool last = n == document.size();
      // When a handler stopped the parse, expat only reports an abort; the reason stored by fail()
      // is kept instead.
      if (XML_Parse(parser_, document.data(), static_cast<int>(n), last) != XML_STATUS_OK) {
        if (problem_.empty()) fail(XML_ErrorString(XML_GetErrorCode(parser_)));
        return Failure{problem_, 0};
      }
      document.remove_prefix(n);
    } while (!document.empty());
    // Reached by a well-formed document without content, such as an empty <plist> element.
    if (!result_) return Failure{"the document holds no value", 0};
    return std::move(*result_);
  }

 private:
  enum class Kind { plist, dict, array, leaf };
  // One open element. A leaf has no text of its own here: leaves cannot nest, so one shared
  // buffer, text_, serves them all.
  struct Frame {
    Frame(Kind k, std::string_view t) : kind(k), tag(t) {}
    Kind kind;
    std::string tag;  // the element's name
    PlistDictionary dict;
    PlistArray array;
    std::optional<std::string> key;  // a dictionary's key waiting for its value
    bool hasValue = false;           // the <plist> element's one value
  };

  // Only the first reason is kept. Expat may still deliver some events after being stopped, which
  // is why start, end and text return at once when a problem is set.
  void fail(std::string reason) {
    if (!problem_.empty()) return;
    problem_ = joined({"line ", std::to_string(XML_GetCurrentLineNumber(parser_)), ": ", reason});
    XML_StopParser(parser_, XML_FALSE);
  }

  void start(std::string_view name) {
    if (!problem_.empty()) return;
    if (!stack_.empty() && stack_.back().kind == Kind::leaf) {
      return fail(joined({"<", name, "> inside <", stack_.back().tag, ">"}));
    }
    // The <plist> wrapper is accepted only as the outermost element, and it is optional: a bare
    // <dict> or other value may be the root.
    if (stack_.empty() && !result_ && name == "plist") {
      stack_.emplace_back(Kind::plist, name);
      return;
    }
    if (result_) return fail("more than one value");
    if (name == "key" && (stack_.empty() || stack_.back().kind != Kind::dict)) {
      return fail("<key> outside a dictionary");
    }
    if (!stack_.empty()) {
      // This reference must not outlive the block: the emplace_back calls below may move the
      // frames.
      Frame& parent = stack_.back();
      if (parent.kind == Kind::plist && parent.hasValue) return fail("more than one value");
      // The two sides are equal in exactly the wrong cases: a <key> while another key waits, or a
      // value while none does.
      if (parent.kind == Kind::dict && (name == "key") == parent.key.has_value()) {
        return fail(name == "key" ? "<key> without a value" : "a value without a <key>");
      }
    }
    static constexpr std::string_view kLeaves[] = {"key",  "string", "integer", "real",
                                                   "true", "false",  "date",    "data"};
    const bool container = name == "dict" || name == "array";
    if (!container &&
        std::find(std::begin(kLeaves), std::end(kLeaves), name) == std::end(kLeaves)) {
      return fail(joined({"<", name, "> is not a property-list element"}));
    }
    // depth_ counts the containers already open, not the new element. With a limit of 1, a second
    // nested container still opens, but anything inside it, even a key, is refused.
    if (static_cast<int>(depth_) > maxDepth_) {
      return fail(joined({"nested deeper than ", std::to_string(maxDepth_), " levels"}));
    }
    if (container) {
      ++depth_;
      stack_.emplace_back(name == "dict" ? Kind::dict : Kind::array, name);
    } else {
      text_.clear();
      stack_.emplace_back(Kind::leaf, name);
    }
  }

  void end() {
    if (!problem_.empty() || stack_.empty()) return;
    // Popped before the value is handed on, so that add() finds the parent at the top of the
    // stack.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    switch (frame.kind) {
      case Kind::plist:
        return;
      case Kind::dict:
        --depth_;
        if (frame.key) return fail("<key> without a value");
        return add(PlistValue(std::move(frame.dict)));
      case Kind::array:
        --depth_;
        return add(PlistValue(std::move(frame.array)));
      case Kind::leaf:
        break;
    }
    const std::string& tag = frame.tag;
    if (tag == "key") {
      // start() lets a <key> open only directly inside a dictionary, so there is a frame here and
      // it is that dictionary's. The moved-from buffer is cleared when the next leaf opens.
      stack_.back().key = std::move(text_);
      return;
    }
    // Strings and keys keep their blanks.
    if (tag == "string") return add(PlistValue(std::move(text_)));
    if (tag == "true" || tag == "false") {
      if (!trimmed(text_).empty()) return fail(joined({"<", tag, "> holds text"}));
      return add(PlistValue(tag == "true"));
    }
    if (tag == "integer") {
      const auto n = parseInteger(text_);
      if (!n) return fail("<integer> is not a 64-bit integer");
      return add(PlistValue(*n));
    }
    if (tag == "real") {
      const auto r = parseReal(text_);
      if (!r) return fail("<real> is not a number");
      return add(PlistValue(*r));
    }
    if (tag == "date") {
      const auto seconds = parseDate(text_);
      if (!seconds) return fail("<date> is not YYYY-MM-DDTHH:MM:SSZ");
      return add(PlistValue(PlistDate{*seconds}));
    }
    // The only leaf name left at this point is data.
    auto bytes = decodeBase64(text_, true);
    if (!bytes) return fail("<data> is not base64");
    add(PlistValue(PlistData{std::move(*bytes)}));
  }

  // Puts a finished value where it belongs; with no frame left, it was the root itself.
  void add(PlistValue value) {
    if (stack_.empty()) {
      result_ = std::move(value);
      return;
    }
    Frame& parent = stack_.back();
    switch (parent.kind) {
      case Kind::plist:
        parent.hasValue = true;
        result_ = std::move(value);
        return;
      case Kind::dict:
        // start() has refused values without a key, so the key is set. A repeated key is appended
        // as a second entry, and resetting the key makes the next element have to be a <key>.
        parent.dict.entries.emplace_back(std::move(*parent.key), std::move(value));
        parent.key.reset();
        return;
      case Kind::array:
        parent.array.push_back(std::move(value));
        return;
      case Kind::leaf:
        return;
    }
  }

  // Expat may deliver one run of text in several calls, for example around a character reference
  // or a chunk's end, so pieces are appended. Between elements only blanks are allowed.
  void text(std::string_view chunk) {
    if (!problem_.empty()) return;
    if (!stack_.empty() && stack_.back().kind == Kind::leaf) {
      text_.append(chunk);
    } else if (!trimmed(chunk).empty()) {
      fail("text outside a value");
    }
  }

  // Expat calls plain C functions; these forward to the Reader that run() set as user data.
  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<Reader*>(self)->start(name);
  }
  static void XMLCALL onEnd(void* self, const XML_Char*) { static_cast<Reader*>(self)->end(); }
  static void XMLCALL onText(void* self, const XML_Char* s, int len) {
    static_cast<Reader*>(self)->text(std::string_view(s, static_cast<std::size_t>(len)));
  }
  // With declarations refused, only character references and XML's five predefined entities can
  // stand in a value.
  static void XMLCALL onEntity(void* self, const XML_Char*, int, const XML_Char*, int,
                               const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Reader*>(self)->fail("entity declarations are not read");
  }
  // With a DOCTYPE that names an external DTD, which is not loaded, expat reports an undeclared
  // entity here instead of failing; without this handler its text would silently go missing.
  static void XMLCALL onSkippedEntity(void* self, const XML_Char* name, int) {
    static_cast<Reader*>(self)->fail(joined({"unknown entity &", name, ";"}));
  }

  const int maxDepth_;
  XML_Parser parser_ = nullptr;
  ThreadParser* lent_ = nullptr;  // the thread's parser, given back at the end
  std::vector<Frame> stack_;
  std::size_t depth_ = 0;  // containers open
  std::string text_;
  std::optional<PlistValue> result_;
  std::string problem_;
};

}  // namespace

Expected<PlistValue> parseXmlPropertyList(std::string_view document, int maxDepth) {
  return Reader(maxDepth).run(document);
}

}  // namespace tey
