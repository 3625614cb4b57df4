// JsonValue: a small JSON reader for checking what `ztsock bench --json`
// prints; strict enough that malformed output fails to parse.
#ifndef ZTSOCK_TESTS_TOOLS_ZTSOCK_TEST_JSON_H
#define ZTSOCK_TESTS_TOOLS_ZTSOCK_TEST_JSON_H

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zt::test {

// A plain value tree.
struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;              // kArray
  std::map<std::string, JsonValue> members;  // kObject

  bool has(const std::string &name) const {
    return kind == Kind::kObject && members.count(name) != 0;
  }
  const JsonValue &operator[](const std::string &name) const {
    return members.at(name);
  }
};

// The whole text must be one JSON value (white space around it allowed).
// nullopt with *error set when it is not.
std::optional<JsonValue> parseJson(std::string_view text, std::string *error);

}  // namespace zt::test

#endif
