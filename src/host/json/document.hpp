#pragma once
// A strict JSON reader that keeps the source text of every value.
//
// Parsing produces a flat index of nodes in document order (a container is
// followed by its children), each with its kind and its byte span in the
// source. Numbers are never converted, so "1.0" and "12345678901234567890"
// stay exactly as sent; strings are validated while parsing (UTF-8, escapes,
// surrogate pairs) and decoded only when asked. The parser is a loop with an
// explicit stack bounded by `max_depth`, so a deeply nested document cannot
// exhaust the call stack.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::json {

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// Deepest nesting of arrays and objects that parses; one more level is an
// error ("recursion limit exceeded"), as with the common JSON readers.
inline constexpr std::size_t max_depth = 128;

// "<message> at line L column C", with the column of the byte at `offset`
// counted from 1; an offset at the end of the text names the last byte read.
std::string describe_at(std::string_view text, std::string_view message, std::size_t offset);

namespace detail {

struct Node {
  std::uint32_t begin = 0;  // offset of the value's first byte
  std::uint32_t end = 0;    // offset past its last byte
  std::uint32_t after = 0;  // index of the first node after this value's subtree
  Kind kind = Kind::null;
  std::uint8_t flags = 0;
};

// Node flags.
inline constexpr std::uint8_t escaped = 1;         // a string holding a backslash escape
inline constexpr std::uint8_t keys_sorted = 2;     // an object whose own keys ascend (ties allowed)
inline constexpr std::uint8_t compact_sorted = 4;  // a container whose text is already the sorted compact form

// Replaces `nodes` with the index of `text`; on failure the error is the full
// description ("expected value at line 1 column 2").
std::expected<void, std::string> parse(std::string_view text, std::vector<Node>& nodes);

// parse's answer without the index.
std::expected<void, std::string> check(std::string_view text);

// Decoded contents of a string node's source text (quotes included).
std::string decode_string(std::string_view quoted, bool has_escapes);

}  // namespace detail

class View;

struct Member;

class ElementIterator {
 public:
  using value_type = View;
  using difference_type = std::ptrdiff_t;
  ElementIterator() = default;
  ElementIterator(std::string_view text, const detail::Node* nodes, std::uint32_t index)
      : text_(text), nodes_(nodes), index_(index) {}
  View operator*() const;
  ElementIterator& operator++() {
    index_ = nodes_[index_].after;
    return *this;
  }
  ElementIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const ElementIterator& other) const { return index_ == other.index_; }

 private:
  std::string_view text_;
  const detail::Node* nodes_ = nullptr;
  std::uint32_t index_ = 0;
};

class MemberIterator {
 public:
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  MemberIterator() = default;
  MemberIterator(std::string_view text, const detail::Node* nodes, std::uint32_t index)
      : text_(text), nodes_(nodes), index_(index) {}
  Member operator*() const;
  MemberIterator& operator++() {
    index_ = nodes_[index_ + 1].after;  // past the key and the value's subtree
    return *this;
  }
  MemberIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const MemberIterator& other) const { return index_ == other.index_; }

 private:
  std::string_view text_;
  const detail::Node* nodes_ = nullptr;
  std::uint32_t index_ = 0;
};

template <typename Iterator>
struct Range {
  Iterator first;
  Iterator last;
  Iterator begin() const { return first; }
  Iterator end() const { return last; }
  bool empty() const { return first == last; }
};

// One value inside a parsed document. Cheap to copy; valid as long as the
// document (or the text and index it was made from) lives.
class View {
 public:
  View(std::string_view text, const detail::Node* nodes, std::uint32_t index)
      : text_(text), nodes_(nodes), index_(index) {}

  Kind kind() const { return node().kind; }
  bool is_null() const { return kind() == Kind::null; }
  bool is_boolean() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // The exact source text of the value (a string with its quotes and escapes).
  std::string_view raw() const { return text_.substr(node().begin, node().end - node().begin); }
  std::size_t offset() const { return node().begin; }
  std::size_t end_offset() const { return node().end; }

  // For booleans: whether the literal is `true`.
  bool boolean_value() const { return is_boolean() && text_[node().begin] == 't'; }

  // For strings: the decoded contents.
  std::string string_value() const;
  // For strings: whether the decoded contents equal `expected` (no allocation
  // unless the string holds escapes).
  bool string_equals(std::string_view expected) const;

  // For arrays.
  Range<ElementIterator> elements() const;
  // For objects, in document order (duplicates included).
  Range<MemberIterator> members() const;
  // For objects: the value of the last member named `key`; nullopt when none
  // or when this is not an object.
  std::optional<View> find(std::string_view key) const;

  // Byte-wise order of two strings' decoded contents (<0, 0, >0).
  static int compare_strings(const View& a, const View& b);

  std::string_view source() const { return text_; }
  const detail::Node* nodes() const { return nodes_; }
  std::uint32_t index() const { return index_; }

 private:
  const detail::Node& node() const { return nodes_[index_]; }

  std::string_view text_;
  const detail::Node* nodes_;
  std::uint32_t index_;
};

struct Member {
  View key;  // a string
  View value;
};

inline View ElementIterator::operator*() const { return View(text_, nodes_, index_); }
inline Member MemberIterator::operator*() const {
  return Member{View(text_, nodes_, index_), View(text_, nodes_, index_ + 1)};
}

// A parsed document that owns its text. Views into it stay valid while it
// lives and is not moved.
class Document {
 public:
  // Parses a whole document; surrounding whitespace is allowed, anything else
  // after the value is not. The error is the reader's description.
  static std::expected<Document, std::string> parse(std::string text);

  // The same answer as parse, without building the index: the memory of a
  // checked document is its text alone. index() builds the index before the
  // first root().
  static std::expected<Document, std::string> check(std::string text);
  void index();
  bool indexed() const { return indexed_; }

  View root() const {
    assert(indexed_);
    return View(text_, nodes_.data(), 0);
  }
  std::string_view text() const { return text_; }

 private:
  Document() = default;
  void reserve_index();

  std::string text_;
  std::vector<detail::Node> nodes_;
  bool indexed_ = false;
};

}  // namespace tarnwick::json
