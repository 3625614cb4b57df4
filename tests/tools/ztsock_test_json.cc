#include "ztsock_test_json.h"

#include <cctype>
#include <cstdlib>

namespace zt::test {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<JsonValue> document(std::string *error) {
    JsonValue v;
    if (!value(v, 0) || (skipSpace(), at_ != text_.size())) {
      if (error) {
        *error = "malformed JSON at offset " + std::to_string(at_);
      }
      return std::nullopt;
    }
    return v;
  }

 private:
  static constexpr int kMaxDepth = 64;

  void skipSpace() {
    while (at_ < text_.size() &&
           std::isspace(static_cast<unsigned char>(text_[at_]))) {
      ++at_;
    }
  }
  bool take(char c) {
    skipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  bool value(JsonValue &v, int depth) {
    if (depth > kMaxDepth) return false;
    skipSpace();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v.kind = JsonValue::Kind::kString;
      return string(v.text);
    }
    if (word("null")) {
      v.kind = JsonValue::Kind::kNull;
      return true;
    }
    if (word("true") || word("false")) {
      v.kind = JsonValue::Kind::kBool;
      v.boolean = c == 't';
      return true;
    }
    return number(v);
  }

  bool number(JsonValue &v) {
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    auto digits = [&] {
      const std::size_t from = at_;
      while (at_ < text_.size() &&
             std::isdigit(static_cast<unsigned char>(text_[at_]))) {
        ++at_;
      }
      return at_ > from;
    };
    if (!digits()) return false;
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) {
        ++at_;
      }
      if (!digits()) return false;
    }
    v.kind = JsonValue::Kind::kNumber;
    v.number = std::strtod(
        std::string(text_.substr(start, at_ - start)).c_str(), nullptr);
    return true;
  }

  bool string(std::string &out) {
    if (!take('"')) return false;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          if (at_ + 4 > text_.size()) return false;
          const std::string hex(text_.substr(at_, 4));
          char *end = nullptr;
          const long code = std::strtol(hex.c_str(), &end, 16);
          if (end != hex.c_str() + 4) return false;
          at_ += 4;
          // The tool escapes control characters only; keep it one byte.
          out += static_cast<char>(code < 0x80 ? code : '?');
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool array(JsonValue &v, int depth) {
    v.kind = JsonValue::Kind::kArray;
    take('[');
    if (take(']')) return true;
    do {
      JsonValue item;
      if (!value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
    } while (take(','));
    return take(']');
  }

  bool object(JsonValue &v, int depth) {
    v.kind = JsonValue::Kind::kObject;
    take('{');
    if (take('}')) return true;
    do {
      skipSpace();
      std::string name;
      if (!string(name) || !take(':')) return false;
      JsonValue member;
      if (!value(member, depth + 1)) return false;
      if (!v.members.emplace(std::move(name), std::move(member)).second) {
        return false;  // a duplicate name is a fault of the writer
      }
    } while (take(','));
    return take('}');
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<JsonValue> parseJson(std::string_view text, std::string *error) {
  return Parser(text).document(error);
}

}  // namespace zt::test
