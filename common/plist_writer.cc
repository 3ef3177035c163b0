/*
 * Writes a value tree as XML by appending to a single string. appendValue chooses the element from
 * the type the value holds and calls itself for the contents of dictionaries and arrays, one tab
 * deeper each time. Text and keys are escaped on the way, and raw bytes become base64.
 * xmlPropertyList puts the header and the plist element around the result.
 */
#include "common/plist_writer.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace tey {
namespace {

// Escapes what matters in element content; quotes can stay, as no text goes into an attribute. A
// single pass over the input means the added ampersands are not escaped again.
void appendXmlText(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

// Turns three bytes into four characters, counting missing bytes as zero and marking them with
// '='. The bytes 9 and 8 give the indexes 2, 16 and 32 and one pad: "CQg=".
void appendBase64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t chunk = (std::uint32_t{bytes[i]} << 16) |
                                (i + 1 < bytes.size() ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (i + 2 < bytes.size() ? std::uint32_t{bytes[i + 2]} : 0);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=';
  }
}

void appendIndent(std::string& out, int depth) {
  out.append(static_cast<std::size_t>(depth), '\t');
}

void appendValue(std::string& out, const PlistValue& value, int depth) {
  appendIndent(out, depth);
  if (const auto* dict = value.as<PlistDictionary>()) {
    out += "<dict>\n";
    for (const auto& [key, entry] : dict->entries) {
      const auto* text = std::get_if<std::string>(&key);
      // Skips the entry's value along with its key, so that keys and values stay paired in the
      // output.
      if (text == nullptr) continue;
      appendIndent(out, depth + 1);
      out += "<key>";
      appendXmlText(out, *text);
      out += "</key>\n";
      appendValue(out, entry, depth + 1);
    }
    appendIndent(out, depth);
    out += "</dict>\n";
  } else if (const auto* array = value.as<PlistArray>()) {
    out += "<array>\n";
    for (const auto& entry : *array) appendValue(out, entry, depth + 1);
    appendIndent(out, depth);
    out += "</array>\n";
  } else if (const auto* text = value.as<std::string>()) {
    out += "<string>";
    appendXmlText(out, *text);
    out += "</string>\n";
  } else if (const auto* integer = value.as<std::int64_t>()) {
    out += "<integer>" + std::to_string(*integer) + "</integer>\n";
  } else if (const auto* real = value.as<double>()) {
    char number[40];
    // Handled apart from other numbers because the text printf gives for these values can vary
    // between platforms.
    if (std::isnan(*real)) {
      std::snprintf(number, sizeof(number), "nan");
    } else if (std::isinf(*real)) {
      std::snprintf(number, sizeof(number), *real > 0 ? "+infinity" : "-infinity");
    } else {
      // Seventeen significant digits are enough to read the same double back. A whole value such
      // as 2.0 prints as "2", and the element name alone marks it as real.
      std::snprintf(number, sizeof(number), "%.17g", *real);
    }
    out += "<real>";
    out += number;
    out += "</real>\n";
  } else if (const auto* flag = value.as<bool>()) {
    out += *flag ? "<true/>\n" : "<false/>\n";
  } else if (const auto* date = value.as<PlistDate>()) {
    // Rounds down, not towards zero, so times before 1970 land in the right second: -0.5 becomes
    // -1, which is 1969-12-31T23:59:59Z.
    const std::time_t seconds = static_cast<std::time_t>(std::floor(date->secondsSince1970));
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
    out += "<date>";
    out += text;
    out += "</date>\n";
  } else if (const auto* data = value.as<PlistData>()) {
    out += "<data>";
    appendBase64(out, data->bytes);
    out += "</data>\n";
  }
}

}  // namespace

std::string xmlPropertyList(const PlistValue& value) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  appendValue(out, value, 0);
  out += "</plist>\n";
  return out;
}

}  // namespace tey
