#pragma once
// Small JSON answers built in C++: objects come out with their keys in
// ascending byte order, like everything the service sends.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/json/text.hpp"

namespace tarnwick::json {

class ObjectWriter {
 public:
  // `json_value` is JSON text already in sorted compact form (a nested
  // answer, a database-built value passed through `sorted_json`).
  ObjectWriter& raw(std::string_view key, std::string_view json_value);
  ObjectWriter& string(std::string_view key, std::string_view text);
  ObjectWriter& integer(std::string_view key, std::int64_t value);
  ObjectWriter& boolean(std::string_view key, bool value);
  ObjectWriter& null(std::string_view key);

  // The compact object; keys ascending, equal keys in insertion order.
  std::string finish() const;

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  std::vector<Entry> entries_;
};

// "[a,b,…]" from JSON texts already in sorted compact form.
std::string array(std::span<const std::string> json_values);

}  // namespace tarnwick::json
