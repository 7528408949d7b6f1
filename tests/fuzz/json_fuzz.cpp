// libFuzzer target for the JSON reader, the sorted rewriting and the writer.
// The whole input is one document. Properties:
//   - Document::parse, Document::check and sorted_json accept the same texts
//     and report the same error; a checked document indexes to the same values;
//   - sorted_json's two ways, in one pass and from the index, accept the same
//     texts and give the same sorted form;
//   - the sorted form is no longer than the source, parses again, is its own
//     sorted form, and means the same as the source: both reduce to the same
//     canonical text (an independent rewrite below: keys decoded, stably
//     sorted with std::stable_sort, strings re-quoted);
//   - decoded strings are UTF-8 and re-quote to an equal string; `find`
//     returns the last member of a key;
//   - an ObjectWriter fed the root object's members gives the same meaning.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "host/utf8.hpp"
#include "host/json/document.hpp"
#include "host/json/sorted.hpp"
#include "host/json/text.hpp"
#include "host/json/writer.hpp"

namespace {

using tarnwick::json::Document;
using tarnwick::json::Kind;
using tarnwick::json::View;

std::string canonical(const View& value) {
  switch (value.kind()) {
    case Kind::null:
    case Kind::boolean:
    case Kind::number: return std::string(value.raw());
    case Kind::string: return tarnwick::json::quote(value.string_value());
    case Kind::array: {
      std::string out = "[";
      bool first = true;
      for (const View element : value.elements()) {
        if (!first) out += ',';
        first = false;
        out += canonical(element);
      }
      return out + "]";
    }
    case Kind::object: {
      std::vector<std::pair<std::string, std::string>> members;
      for (const auto member : value.members()) members.emplace_back(member.key.string_value(), canonical(member.value));
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string out = "{";
      bool first = true;
      for (const auto& [key, text] : members) {
        if (!first) out += ',';
        first = false;
        out += tarnwick::json::quote(key) + ":" + text;
      }
      return out + "}";
    }
  }
  return {};
}

// Per-value checks over the whole tree.
void check_values(const View& value) {
  FUZZ_CHECK(value.offset() < value.end_offset() && value.end_offset() <= value.source().size());
  switch (value.kind()) {
    case Kind::null: FUZZ_CHECK(value.raw() == "null"); break;
    case Kind::boolean: FUZZ_CHECK(value.raw() == (value.boolean_value() ? "true" : "false")); break;
    case Kind::number: FUZZ_CHECK(value.raw().front() == '-' || (value.raw().front() >= '0' && value.raw().front() <= '9')); break;
    case Kind::string: {
      const std::string decoded = value.string_value();
      FUZZ_CHECK(tarnwick::utf8::is_valid(decoded));
      FUZZ_CHECK(value.string_equals(decoded));
      FUZZ_CHECK(View::compare_strings(value, value) == 0);
      auto again = Document::parse(tarnwick::json::quote(decoded));
      FUZZ_CHECK(again && again->root().is_string() && again->root().string_value() == decoded);
      break;
    }
    case Kind::array:
      for (const View element : value.elements()) check_values(element);
      break;
    case Kind::object: {
      std::size_t count = 0;
      for (const auto member : value.members()) {
        FUZZ_CHECK(member.key.is_string());
        check_values(member.value);
        if (++count > 16) continue;
        // The last member with this key is what `find` sees.
        const std::string key = member.key.string_value();
        std::size_t last_offset = 0;
        for (const auto other : value.members()) {
          if (other.key.string_equals(key)) last_offset = other.value.offset();
        }
        const auto found = value.find(key);
        FUZZ_CHECK(found && found->offset() == last_offset);
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = Document::parse(std::string(text));
  auto sorted = tarnwick::json::sorted_json(text);
  auto checked = Document::check(std::string(text));
  const auto one_pass = tarnwick::json::detail::sorted_in_one_pass(text);
  const auto indexed = tarnwick::json::detail::sorted_from_index(text);
  FUZZ_CHECK(document.has_value() == sorted.has_value());
  FUZZ_CHECK(document.has_value() == checked.has_value());
  FUZZ_CHECK(document.has_value() == one_pass.has_value());
  FUZZ_CHECK(document.has_value() == indexed.has_value());
  if (!document) {
    FUZZ_CHECK(document.error() == sorted.error());
    FUZZ_CHECK(document.error() == checked.error());
    FUZZ_CHECK(document.error() == indexed.error());
    FUZZ_CHECK(document.error().find(" at line ") != std::string::npos || document.error() == "document too large");
    return 0;
  }

  const View root = document->root();
  check_values(root);
  checked->index();
  FUZZ_CHECK(checked->root().raw() == root.raw());

  FUZZ_CHECK(*one_pass == *sorted);
  FUZZ_CHECK(*indexed == *sorted);
  FUZZ_CHECK(sorted->size() <= text.size());
  auto reparsed = Document::parse(*sorted);
  FUZZ_CHECK(reparsed.has_value());
  auto sorted_again = tarnwick::json::sorted_json(*sorted);
  FUZZ_CHECK(sorted_again && *sorted_again == *sorted);
  const std::string meaning = canonical(root);
  FUZZ_CHECK(canonical(reparsed->root()) == meaning);
  std::string appended;
  tarnwick::json::append_sorted(appended, root);
  FUZZ_CHECK(appended == *sorted);

  if (root.is_object()) {
    tarnwick::json::ObjectWriter writer;
    for (const auto member : root.members()) {
      std::string value;
      tarnwick::json::append_sorted(value, member.value);
      writer.raw(member.key.string_value(), value);
    }
    auto written = Document::parse(writer.finish());
    FUZZ_CHECK(written && canonical(written->root()) == meaning);
  } else if (root.is_array()) {
    std::vector<std::string> elements;
    for (const View element : root.elements()) {
      std::string value;
      tarnwick::json::append_sorted(value, element);
      elements.push_back(std::move(value));
    }
    const std::string joined = tarnwick::json::array(elements);
    FUZZ_CHECK(joined == *sorted);
  }
  return 0;
}
