/*
 * Writes JSON string literals and parses a whole JSON text into a TValue tree by recursive
 * descent. A TReader walks one string_view with a single position, each Read function consuming
 * exactly its value. The first failure is recorded with its line and column and every later one is
 * ignored, so Parse returns nullopt with that message. Numbers are kept as their source text,
 * strings as UTF-8.
 */
#include "QvmJson.h"

#include <cstdio>

#include "QvmText.h"

namespace QvmJson {

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Only quote, backslash and control characters are escaped; bytes from 0x80 up pass unchanged,
    // so UTF-8 text stays as it is.
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

const TValue* TValue::Find(std::string_view name) const {
  if (Kind != TKind::Object) return nullptr;
  // A linear search returning the first match; the parser rejects duplicate names, so a parsed
  // object has at most one.
  for (const auto& [key, value] : Members)
    if (key == name) return &value;
  return nullptr;
}

namespace {

class TReader {
 public:
  explicit TReader(std::string_view text) : FText(text) {}

  std::optional<TValue> Run(std::string* error) {
    TValue v;
    SkipBlanks();
    if (ReadValue(v, 0)) {
      SkipBlanks();
      // Text left after the value fails, so "1 2" is rejected at column 3.
      if (FPos < FText.size()) Fail("unexpected text after the end");
    }
    if (!FError.empty()) {
      if (error != nullptr) *error = FError;
      return std::nullopt;
    }
    return v;
  }

 private:
  bool Fail(const std::string& what) {
    // Keeping only the first error matters because callers unwind with false and may call Fail
    // again on the way out.
    if (!FError.empty()) return false;
    std::size_t line = 1, column = 1;
    // Line and column are counted from the start up to FPos, each newline starting column 1.
    for (std::size_t k = 0; k < FPos && k < FText.size(); ++k) {
      if (FText[k] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    FError = "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what;
    return false;
  }

  bool AtEnd() const { return FPos >= FText.size(); }
  // Returning '\0' at the end lets the character checks below run without a separate AtEnd test.
  char Peek() const { return AtEnd() ? '\0' : FText[FPos]; }

  void SkipBlanks() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++FPos;
  }

  bool Literal(std::string_view word) {
    // At the end substr comes back short, so "tru" fails here as an unknown word.
    if (FText.substr(FPos, word.size()) != word) return Fail("unknown word");
    FPos += word.size();
    return true;
  }

  bool ReadValue(TValue& v, int depth) {
    if (AtEnd()) return Fail("a value is missing");
    switch (Peek()) {
      // Depth rises only on entering an object or array, so a top-level array is at depth 1 and
      // scalars add none.
      case '{': return ReadObject(v, depth + 1);
      case '[': return ReadArray(v, depth + 1);
      case '"':
        v.Kind = TValue::TKind::String;
        return ReadString(v.Text);
      case 't':
        v.Kind = TValue::TKind::Bool;
        v.Bool = true;
        return Literal("true");
      case 'f':
        v.Kind = TValue::TKind::Bool;
        return Literal("false");
      // null sets no field of v.
      case 'n': return Literal("null");
      default:
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) return ReadNumber(v);
        return Fail(std::string("unexpected character '") + Peek() + "'");
    }
  }

  bool Digits() {
    const std::size_t start = FPos;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++FPos;
    return FPos > start;
  }

  bool ReadNumber(TValue& v) {
    const std::size_t start = FPos;
    if (Peek() == '-') ++FPos;
    // A lone '-' reaches Digits with nothing and fails as having no digits; "01" fails on the
    // digit after the zero.
    if (Peek() == '0') {
      ++FPos;
      if (Peek() >= '0' && Peek() <= '9') return Fail("a number has a leading zero");
    } else if (!Digits()) {
      return Fail("a number has no digits");
    }
    if (Peek() == '.') {
      ++FPos;
      if (!Digits()) return Fail("a number has no digits after the point");
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++FPos;
      if (Peek() == '+' || Peek() == '-') ++FPos;
      if (!Digits()) return Fail("a number has no digits in its exponent");
    }
    v.Kind = TValue::TKind::Number;
    // The text is stored unconverted, so "-0.5e+3" stays exactly that.
    v.Text.assign(FText.substr(start, FPos - start));
    return true;
  }

  bool Hex4(unsigned& out) {
    // Checked before the loop so the four reads stay in range; a bad digit still fails inside it.
    if (FText.size() - FPos < 4) return Fail("a \\u escape needs four hexadecimal digits");
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = FText[FPos++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<unsigned>(c - 'A' + 10);
      else return Fail("a \\u escape needs four hexadecimal digits");
    }
    return true;
  }

  bool ReadString(std::string& out) {
    ++FPos;  // the opening quote
    out.clear();
    for (;;) {
      if (AtEnd()) return Fail("a string is not closed");
      const auto c = static_cast<unsigned char>(FText[FPos]);
      if (c == '"') {
        ++FPos;
        return true;
      }
      if (c < 0x20) return Fail("a control character in a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++FPos;
        continue;
      }
      ++FPos;
      if (AtEnd()) return Fail("a string is not closed");
      const char e = FText[FPos++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail("a lone low surrogate in a string");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (FText.substr(FPos, 2) != "\\u") return Fail("a high surrogate without its low half");
            FPos += 2;
            if (!Hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return Fail("a high surrogate without its low half");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          QvmText::AppendUtf8(out, cp);
          break;
        }
        // Stepping back two puts the reported column on the backslash.
        default: FPos -= 2; return Fail(std::string("unknown escape '\\") + e + "'");
      }
    }
  }

  bool ReadArray(TValue& v, int depth) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    v.Kind = TValue::TKind::Array;
    ++FPos;
    SkipBlanks();
    if (Peek() == ']') {
      ++FPos;
      return true;
    }
    for (;;) {
      TValue item;
      SkipBlanks();
      // A trailing comma, as in "[1,]", fails here because ']' is not a value.
      if (!ReadValue(item, depth)) return false;
      v.Items.push_back(std::move(item));
      SkipBlanks();
      if (Peek() == ',') {
        ++FPos;
        continue;
      }
      if (Peek() == ']') {
        ++FPos;
        return true;
      }
      return Fail("',' or ']' expected in an array");
    }
  }

  bool ReadObject(TValue& v, int depth) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    v.Kind = TValue::TKind::Object;
    ++FPos;
    SkipBlanks();
    if (Peek() == '}') {
      ++FPos;
      return true;
    }
    for (;;) {
      SkipBlanks();
      if (Peek() != '"') return Fail("a member name (a string) expected");
      std::string name;
      const std::size_t namePos = FPos;
      if (!ReadString(name)) return false;
      if (v.Find(name) != nullptr) {
        // The position goes back to the second name's quote so the error points at it.
        FPos = namePos;
        return Fail("the member \"" + name + "\" appears twice");
      }
      SkipBlanks();
      if (Peek() != ':') return Fail("':' expected after a member name");
      ++FPos;
      SkipBlanks();
      TValue item;
      if (!ReadValue(item, depth)) return false;
      v.Members.push_back({std::move(name), std::move(item)});
      SkipBlanks();
      if (Peek() == ',') {
        ++FPos;
        continue;
      }
      if (Peek() == '}') {
        ++FPos;
        return true;
      }
      return Fail("',' or '}' expected in an object");
    }
  }

  std::string_view FText;
  std::size_t FPos = 0;
  std::string FError;
};

}  // namespace

// A fresh reader for each call: parses share no state.
std::optional<TValue> Parse(std::string_view text, std::string* error) { return TReader(text).Run(error); }

}  // namespace QvmJson
