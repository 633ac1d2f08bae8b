/*
 * Parses a text layout of nested "object Name: Class ... end" blocks into a TLayoutObject tree.
 * Parser reads one string_view by recursive descent, skipping blanks before each token and
 * counting newlines so that each error names its line in an EComponentError. A property is "name =
 * value", where the value is a quoted text, a [set], a <collection> of item ... end blocks, a
 * number or a bare name. The TLayoutValue accessors check the kind and throw, naming the property,
 * when it differs.
 */
#include "platform/Layout.h"

#include <cctype>
#include <cmath>
#include <string>

#include "platform/Exceptions.h"

namespace platform {

namespace {

// The text must outlive the parser; ParseLayout builds and drops it within one expression.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  TLayoutObject ParseRoot() {
    TLayoutObject root = ParseObject();
    SkipBlanks();
    // After the root's "end" only blanks may follow.
    if (pos_ != text_.size()) Fail("text after the last 'end'");
    return root;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw EComponentError(FromUtf8("Layout error in line " + std::to_string(line_) + ": " + what));
  }

  // Only space, tab, CR and LF are blanks; there is no comment syntax.
  void SkipBlanks() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') ++line_;
      if (c == '\n' || c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  bool AtEnd() {
    SkipBlanks();
    return pos_ >= text_.size();
  }

  // At the end of the text this returns '\0', which matches no token, so callers fail with their
  // own "expected" message.
  char Peek() {
    SkipBlanks();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }

  void Expect(char c) {
    if (Peek() != c) Fail(std::string("'") + c + "' expected");
    ++pos_;
  }

  // A name, possibly dotted: Fill.Color, MultiResBitmap.
  std::string Word() {
    SkipBlanks();
    const std::size_t start = pos_;
    // Only letters, digits, "_" and "." make a name, so "-1" or "'x'" is not one.
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                                   text_[pos_] == '_' || text_[pos_] == '.')) {
      ++pos_;
    }
    if (start == pos_) Fail("a name expected");
    return std::string(text_.substr(start, pos_ - start));
  }

  TLayoutObject ParseObject() {
    if (Word() != "object") Fail("'object' expected");
    TLayoutObject object;
    object.name = Word();
    Expect(':');
    object.className = Word();
    for (;;) {
      if (AtEnd()) Fail("'end' expected");
      // Position and line are saved so that on "object" the parser rewinds and ParseObject reads
      // the keyword itself. The line is restored because Word may have skipped newlines.
      const std::size_t mark = pos_;
      const int markLine = line_;
      const std::string word = Word();
      if (word == "end") return object;
      if (word == "object") {
        pos_ = mark;
        line_ = markLine;
        object.children.push_back(ParseObject());
        continue;
      }
      Expect('=');
      // Properties keep their order, and a repeated name is kept twice.
      object.properties.emplace_back(word, ParseValue());
    }
  }

  TLayoutValue ParseValue() {
    TLayoutValue value;
    const char c = Peek();
    if (c == '\'') {
      value.kind = TLayoutValue::Kind::Text;
      value.text = ParseText();
    } else if (c == '[') {
      value.kind = TLayoutValue::Kind::Set;
      ++pos_;
      // Commas are optional, so "[a, b]", "[a b]" and "[a,]" all give {a, b}, or {a} for the last,
      // and "[]" gives an empty set.
      while (Peek() != ']') {
        value.set.push_back(Word());
        if (Peek() == ',') ++pos_;
        if (AtEnd()) Fail("']' expected");
      }
      ++pos_;
    } else if (c == '<') {
      value.kind = TLayoutValue::Kind::Collection;
      ++pos_;
      // "<item Text = 'a' end item Text = 'b' end>" gives two items; text ending inside an item
      // fails in Word with "a name expected".
      while (Peek() != '>') {
        if (Word() != "item") Fail("'item' expected");
        TLayoutProperties item;
        for (std::string word = Word(); word != "end"; word = Word()) {
          Expect('=');
          item.emplace_back(word, ParseValue());
        }
        value.items.push_back(std::move(item));
      }
      ++pos_;
    } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      value.kind = TLayoutValue::Kind::Number;
      const std::size_t start = pos_;
      if (text_[pos_] == '-') ++pos_;
      while (pos_ < text_.size() &&
             (std::isdigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.')) {
        ++pos_;
      }
      const std::string number(text_.substr(start, pos_ - start));
      try {
        value.number = std::stod(number);
      } catch (const std::exception&) {
        Fail("bad number '" + number + "'");
      }
    } else {
      value.kind = TLayoutValue::Kind::Name;
      value.name = Word();
    }
    return value;
  }

  // 'text' with '' for a quote; UTF-8 inside.
  String ParseText() {
    std::string bytes;
    ++pos_;
    for (;;) {
      if (pos_ >= text_.size() || text_[pos_] == '\n') Fail("unterminated string");
      const char c = text_[pos_++];
      if (c == '\'') {
        if (pos_ < text_.size() && text_[pos_] == '\'') {
          bytes.push_back('\'');
          ++pos_;
          continue;
        }
        break;
      }
      bytes.push_back(c);
    }
    return FromUtf8(bytes);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

[[noreturn]] void WrongKind(const std::string& property, const char* expected) {
  throw EComponentError(FromUtf8("Property " + property + " needs " + expected));
}

}  // namespace

double TLayoutValue::AsNumber(const std::string& property) const {
  if (kind != Kind::Number) WrongKind(property, "a number");
  return number;
}

int TLayoutValue::AsInt(const std::string& property) const {
  const double n = AsNumber(property);
  // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
  return static_cast<int>(std::lround(n));
}

const String& TLayoutValue::AsText(const std::string& property) const {
  if (kind != Kind::Text) WrongKind(property, "a string");
  return text;
}

const std::string& TLayoutValue::AsName(const std::string& property) const {
  if (kind != Kind::Name) WrongKind(property, "a name");
  return name;
}

// Only the exact names True and False are accepted, so "true" fails.
bool TLayoutValue::AsBool(const std::string& property) const {
  const std::string& n = AsName(property);
  if (n == "True") return true;
  if (n == "False") return false;
  // WrongKind never returns, so no value is needed after it.
  WrongKind(property, "True or False");
}

TLayoutObject ParseLayout(std::string_view text) { return Parser(text).ParseRoot(); }

}  // namespace platform
