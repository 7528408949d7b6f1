/*
 * Checks JSON text in one pass and, if asked, builds a flat index of nodes over it. Parser is a
 * state machine with its own bounded stack, so deep nesting does not consume the call stack. A
 * node holds byte offsets and `after`, the index just past its whole subtree, which bounds the
 * ranges View hands out. Strings stay quoted and escaped in the text until decode_string is
 * called, and that function relies on the parser having accepted them. Document keeps text and
 * nodes together; check() leaves the index out and index() builds it later.
 */
#include "host/json/document.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "host/hex.hpp"
#include "host/utf8.hpp"

namespace tarnwick::json {

// Lines and columns count from 1, and a column counts bytes, not characters. An offset past the
// end is treated as the end.
std::string describe_at(std::string_view text, std::string_view message, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // At end of input the column is that of the last byte on the line: for "[1," offset 3 gives
  // column 3, the same as an error on the comma itself at offset 2. Text ending in a newline gives
  // column 0.
  const std::size_t column = offset == text.size() ? text.size() - line_start : offset - line_start + 1;
  std::string out(message);
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

namespace detail {

namespace {

// Error texts follow the wording JSON readers commonly use, so clients see
// familiar descriptions.
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The messages are string literals or the constants above, so the view stays valid however long
// the failure is passed around.
struct Failure {
  std::string_view message;
  std::size_t offset;  // the offending byte, or the text's size at end of input
};

// Good for one run, as the position and counters are not reset. Nodes are appended in the order
// their text begins: a container comes before its contents, and a key directly before its value.
class Parser {
 public:
  // Without `nodes` the text is only checked: the same answers, no index.
  Parser(std::string_view text, std::vector<Node>* nodes) : text_(text), nodes_(nodes) {}

  std::expected<void, std::string> run() {
    if (nodes_) nodes_->clear();
    // Offsets and node indexes are stored in 32 bits. Each node takes at least one byte of text,
    // so this one limit covers both.
    if (text_.size() >= std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(std::string("document too large"));
    }
    if (auto failure = parse_document()) return std::unexpected(describe(*failure));
    return {};
  }

 private:
  // What has to be remembered about an open container until it closes. The two counters are
  // snapshots; comparing them at the close shows whether anything changed inside.
  struct Frame {
    std::uint32_t node;
    std::uint32_t previous_key;  // node of the previous key; 0 before the first
    std::uint64_t whitespace_at_open;
    std::uint64_t unsorted_at_open;
    bool object;
    bool keys_sorted;
  };

  // `value` expects the start of a value, `after_value` a comma, a closing bracket or the end of
  // the text, and `after_key` the colon.
  enum class State { value, after_value, after_key };

  std::string describe(const Failure& failure) const { return describe_at(text_, failure.message, failure.offset); }

  bool at_end() const { return pos_ >= text_.size(); }

  void skip_whitespace() {
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
    // Only whitespace between tokens is counted; spaces inside strings never pass through here.
    whitespace_ += pos_ - start;
  }

  // `end` and `after` are filled in later, by finish_scalar or close_container. Without an index
  // the result is 0 and is not used to reach a node.
  std::uint32_t add_node(Kind kind, std::size_t begin) {
    if (!nodes_) return 0;
    Node node;
    node.kind = kind;
    node.begin = static_cast<std::uint32_t>(begin);
    nodes_->push_back(node);
    return last_node();
  }

  // Right after parse_string this is that string's node, since a string adds exactly one.
  std::uint32_t last_node() const { return nodes_ ? static_cast<std::uint32_t>(nodes_->size() - 1) : 0; }

  void finish_scalar(std::uint32_t index) {
    if (!nodes_) return;
    (*nodes_)[index].end = static_cast<std::uint32_t>(pos_);
    (*nodes_)[index].after = index + 1;
  }

  std::optional<Failure> open_container(Kind kind) {
    // This test also keeps stack_ within its fixed size.
    if (depth_ == max_depth) return Failure{"recursion limit exceeded", pos_};
    const std::uint32_t index = add_node(kind, pos_);
    ++pos_;
    // The snapshots are taken before any whitespace inside the brackets is skipped, so "[ ]"
    // counts as not compact.
    stack_[depth_++] = Frame{index, 0, whitespace_, unsorted_, kind == Kind::object, true};
    return std::nullopt;
  }

  void close_container() {
    // The popped slot stays intact until another container opens, so the reference remains usable
    // here.
    const Frame& frame = stack_[--depth_];
    ++pos_;
    if (!nodes_) return;
    Node& node = (*nodes_)[frame.node];
    node.end = static_cast<std::uint32_t>(pos_);
    // Everything inside has been appended by now, so the current size is the index of whatever
    // follows this container.
    node.after = static_cast<std::uint32_t>(nodes_->size());
    const bool own_order_ok = !frame.object || frame.keys_sorted;
    if (frame.object && frame.keys_sorted) node.flags |= keys_sorted;
    // Set when nothing inside, at any depth, had whitespace between tokens or keys out of order.
    // In {"b":1,"a":{}} the inner object gets the flag and the outer one does not.
    if (own_order_ok && whitespace_ == frame.whitespace_at_open && unsorted_ == frame.unsorted_at_open) {
      node.flags |= compact_sorted;
    }
    // Counted so that the enclosing containers, which compare the counter when they close, lose
    // compact_sorted too.
    if (!own_order_ok) ++unsorted_;
  }

  // Records the key just parsed and whether it keeps the object's keys ascending.
  void note_key(std::uint32_t key) {
    if (!nodes_) return;
    Frame& frame = stack_[depth_ - 1];
    // Index 0 is the root value and can never be a key, so it is free to mean "no key yet".
    // Comparing neighbours is enough, and once one pair is out of order the rest need no
    // comparison.
    if (frame.previous_key != 0 && frame.keys_sorted) {
      // The views are built afresh for each key because appending nodes may have moved the
      // vector's storage. Both keys are finished nodes, although the object around them is still
      // open.
      const View previous(text_, nodes_->data(), frame.previous_key);
      const View current(text_, nodes_->data(), key);
      // Equal keys pass, so an object with duplicates can still count as sorted.
      if (View::compare_strings(previous, current) > 0) frame.keys_sorted = false;
    }
    frame.previous_key = key;
  }

  // Returns nothing on success, which happens only in after_value at depth 0. For "[1]" the steps
  // are: open the array, read 1, close the array, then find the end of the text.
  std::optional<Failure> parse_document() {
    State state = State::value;
    for (;;) {
      switch (state) {
        case State::value: {
          skip_whitespace();
          if (at_end()) return Failure{eof_value, pos_};
          const char c = text_[pos_];
          if (c == '{') {
            if (auto failure = open_container(Kind::object)) return failure;
            skip_whitespace();
            if (at_end()) return Failure{eof_object, pos_};
            if (text_[pos_] == '}') {
              close_container();
              state = State::after_value;
            } else if (text_[pos_] == '"') {
              if (auto failure = parse_string()) return failure;
              note_key(last_node());
              state = State::after_key;
            } else {
              return Failure{"key must be a string", pos_};
            }
          } else if (c == '[') {
            if (auto failure = open_container(Kind::array)) return failure;
            skip_whitespace();
            if (at_end()) return Failure{eof_list, pos_};
            if (text_[pos_] == ']') {
              close_container();
              state = State::after_value;
            }
            // otherwise stay in State::value for the first element
          } else if (c == '"') {
            if (auto failure = parse_string()) return failure;
            state = State::after_value;
          } else if (c == '-' || is_digit(c)) {
            if (auto failure = parse_number()) return failure;
            state = State::after_value;
          } else if (c == 't') {
            if (auto failure = parse_literal("true", Kind::boolean)) return failure;
            state = State::after_value;
          } else if (c == 'f') {
            if (auto failure = parse_literal("false", Kind::boolean)) return failure;
            state = State::after_value;
          } else if (c == 'n') {
            if (auto failure = parse_literal("null", Kind::null)) return failure;
            state = State::after_value;
          } else {
            return Failure{"expected value", pos_};
          }
          break;
        }

        case State::after_value: {
          skip_whitespace();
          // The root value is complete and only whitespace may follow: "1 2" fails at offset 2.
          if (depth_ == 0) {
            if (!at_end()) return Failure{"trailing characters", pos_};
            return std::nullopt;
          }
          const Frame& frame = stack_[depth_ - 1];
          if (frame.object) {
            if (at_end()) return Failure{eof_object, pos_};
            const char c = text_[pos_];
            if (c == '}') {
              // The state stays after_value, so the next round deals with the parent container, or
              // with the end of the text.
              close_container();
            } else if (c == ',') {
              ++pos_;
              skip_whitespace();
              if (at_end()) return Failure{eof_object, pos_};
              // Tested separately so that {"a":1,} is reported as a trailing comma and not as a
              // bad key.
              if (text_[pos_] == '}') return Failure{"trailing comma", pos_};
              if (text_[pos_] != '"') return Failure{"key must be a string", pos_};
              if (auto failure = parse_string()) return failure;
              note_key(last_node());
              state = State::after_key;
            } else {
              return Failure{"expected `,` or `}`", pos_};
            }
          } else {
            if (at_end()) return Failure{eof_list, pos_};
            const char c = text_[pos_];
            if (c == ']') {
              close_container();
            } else if (c == ',') {
              ++pos_;
              skip_whitespace();
              // After a comma another value is due, hence the message for a value rather than the
              // one for a list.
              if (at_end()) return Failure{eof_value, pos_};
              if (text_[pos_] == ']') return Failure{"trailing comma", pos_};
              state = State::value;
            } else {
              return Failure{"expected `,` or `]`", pos_};
            }
          }
          break;
        }

        case State::after_key: {
          skip_whitespace();
          if (at_end()) return Failure{eof_object, pos_};
          if (text_[pos_] != ':') return Failure{"expected `:`", pos_};
          ++pos_;
          state = State::value;
          break;
        }
      }
    }
  }

  // Fails on the first differing byte, so "nulx" is reported at the x. What follows a complete
  // literal is left to after_value, which refuses the x of "truex".
  std::optional<Failure> parse_literal(std::string_view literal, Kind kind) {
    const std::size_t begin = pos_;
    for (char expected : literal) {
      if (at_end()) return Failure{eof_value, pos_};
      if (text_[pos_] != expected) return Failure{"expected ident", pos_};
      ++pos_;
    }
    finish_scalar(add_node(kind, begin));
    return std::nullopt;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, kept as text.
  std::optional<Failure> parse_number() {
    const std::size_t begin = pos_;
    // Reads pos_ when called, so the failure points at the byte where a digit was missing.
    const auto invalid = [this] { return Failure{"invalid number", pos_}; };
    if (text_[pos_] == '-') ++pos_;
    if (at_end() || !is_digit(text_[pos_])) return invalid();
    // A leading zero stands alone: in "01" the number ends after the 0, and after_value then
    // refuses the 1.
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    if (!at_end() && text_[pos_] == '.') {
      ++pos_;
      if (at_end() || !is_digit(text_[pos_])) return invalid();
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (at_end() || !is_digit(text_[pos_])) return invalid();
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    // The node is added once the whole number is accepted, with `begin` covering the sign.
    finish_scalar(add_node(Kind::number, begin));
    return std::nullopt;
  }

  // Four hex digits after "\u"; pos_ is on the first of them.
  std::optional<Failure> read_hex4(unsigned& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return Failure{eof_string, pos_};
      const int digit = hex::digit_value(text_[pos_]);
      if (digit < 0) return Failure{"invalid escape", pos_};
      // Four digits reach at most 0xFFFF, so the value cannot overflow.
      value = value * 16 + static_cast<unsigned>(digit);
      ++pos_;
    }
    return std::nullopt;
  }

  // Only validates and moves past the escape; the characters are produced later by decode_string,
  // which must accept the same set of escapes.
  std::optional<Failure> parse_escape() {
    // pos_ is on the byte after the backslash.
    if (at_end()) return Failure{eof_string, pos_};
    switch (text_[pos_]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++pos_;
        return std::nullopt;
      case 'u':
        break;
      default:
        return Failure{"invalid escape", pos_};
    }
    ++pos_;
    // Kept so that a surrogate error points at the start of the hex digits, not past them.
    const std::size_t first_start = pos_;
    unsigned first = 0;
    if (auto failure = read_hex4(first)) return failure;
    if (first >= 0xDC00 && first <= 0xDFFF) return Failure{"lone leading surrogate in hex escape", first_start};
    // Outside the surrogate range, four digits are a complete character.
    if (first < 0xD800 || first > 0xDBFF) return std::nullopt;
    // A leading surrogate must be followed by an escaped trailing one.
    if (at_end()) return Failure{eof_string, pos_};
    if (text_[pos_] != '\\') return Failure{"unexpected end of hex escape", pos_};
    ++pos_;
    if (at_end()) return Failure{eof_string, pos_};
    if (text_[pos_] != 'u') return Failure{"unexpected end of hex escape", pos_};
    ++pos_;
    const std::size_t second_start = pos_;
    unsigned second = 0;
    if (auto failure = read_hex4(second)) return failure;
    if (second < 0xDC00 || second > 0xDFFF) return Failure{"lone leading surrogate in hex escape", second_start};
    return std::nullopt;
  }

  std::optional<Failure> parse_string() {
    // Added before the content is read, because the loop may need to set the escaped flag on it.
    const std::uint32_t index = add_node(Kind::string, pos_);
    ++pos_;  // opening quote
    const char* data = text_.data();
    const std::size_t size = text_.size();
    for (;;) {
      // Plain printable ASCII is by far the most common content.
      while (pos_ < size) {
        // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative
        // and pass for control characters.
        const auto byte = static_cast<unsigned char>(data[pos_]);
        if (byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80) break;
        ++pos_;
      }
      if (pos_ >= size) return Failure{eof_string, pos_};
      const auto byte = static_cast<unsigned char>(data[pos_]);
      if (byte == '"') {
        ++pos_;
        finish_scalar(index);
        return std::nullopt;
      }
      if (byte == '\\') {
        // Lets the string functions of View use the source bytes directly when the flag is absent.
        if (nodes_) (*nodes_)[index].flags |= escaped;
        ++pos_;
        if (auto failure = parse_escape()) return failure;
      } else if (byte < 0x20) {
        return Failure{"control character (\\u0000-\\u001F) found while parsing a string", pos_};
      } else {
        // Bytes from 0x80 up must form a valid UTF-8 sequence; a length of 0 marks one that does
        // not.
        const std::size_t length = utf8::sequence_length(text_.substr(pos_));
        if (length == 0) return Failure{"invalid unicode code point", pos_};
        pos_ += length;
      }
    }
  }

  std::string_view text_;
  std::vector<Node>* nodes_;
  std::size_t pos_ = 0;
  std::uint64_t whitespace_ = 0;  // whitespace bytes skipped so far
  std::uint64_t unsorted_ = 0;    // objects closed so far whose keys were out of order
  std::size_t depth_ = 0;
  std::array<Frame, max_depth> stack_;
};

// The caller must guarantee four hex digits at p; neither the length nor the -1 of digit_value is
// checked.
unsigned read_hex4_unchecked(const char* p) {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) value = value * 16 + static_cast<unsigned>(hex::digit_value(p[i]));
  return value;
}

}  // namespace

std::expected<void, std::string> parse(std::string_view text, std::vector<Node>& nodes) {
  Parser parser(text, &nodes);
  return parser.run();
}

std::expected<void, std::string> check(std::string_view text) { return Parser(text, nullptr).run(); }

// `quoted` must include both quotes, and `has_escapes` must be true if there is a backslash
// inside, or the escapes are returned as written.
std::string decode_string(std::string_view quoted, bool has_escapes) {
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (!has_escapes) return std::string(inner);
  // The parser has already checked every escape, so this pass trusts them.
  std::string out;
  out.reserve(inner.size());
  std::size_t i = 0;
  while (i < inner.size()) {
    const std::size_t backslash = inner.find('\\', i);
    if (backslash == std::string_view::npos) {
      out.append(inner.substr(i));
      break;
    }
    out.append(inner.substr(i, backslash - i));
    // A backslash is never the last byte of a checked string, so this index is in range.
    const char kind = inner[backslash + 1];
    i = backslash + 2;
    switch (kind) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        unsigned code_point = read_hex4_unchecked(inner.data() + i);
        i += 4;
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
          const unsigned low = read_hex4_unchecked(inner.data() + i + 2);
          i += 6;
          code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(out, code_point);
        break;
      }
      default: out.push_back(kind);  // '"', '\\', '/'
    }
  }
  return out;
}

}  // namespace detail

std::string View::string_value() const {
  return detail::decode_string(raw(), (node().flags & detail::escaped) != 0);
}

// Call it on strings only, as the first and last bytes are cut off as quotes. Decoding, and the
// copy it makes, is needed only when the text has escapes.
bool View::string_equals(std::string_view expected) const {
  const std::string_view quoted = raw();
  if ((node().flags & detail::escaped) == 0) return quoted.substr(1, quoted.size() - 2) == expected;
  return string_value() == expected;
}

int View::compare_strings(const View& a, const View& b) {
  const bool a_plain = (a.node().flags & detail::escaped) == 0;
  const bool b_plain = (b.node().flags & detail::escaped) == 0;
  if (a_plain && b_plain) {
    const std::string_view ra = a.raw(), rb = b.raw();
    // char_traits<char> compares as unsigned bytes.
    return ra.substr(1, ra.size() - 2).compare(rb.substr(1, rb.size() - 2));
  }
  return a.string_value().compare(b.string_value());
}

Range<ElementIterator> View::elements() const {
  // Two equal iterators make an empty range, so callers can loop over any kind of value without
  // testing it first.
  if (!is_array()) return {ElementIterator(text_, nodes_, index_), ElementIterator(text_, nodes_, index_)};
  // The first child, if there is one, sits directly after the array's own node. An empty array has
  // `after` equal to index_ + 1, which makes this range empty as well.
  return {ElementIterator(text_, nodes_, index_ + 1), ElementIterator(text_, nodes_, node().after)};
}

Range<MemberIterator> View::members() const {
  if (!is_object()) return {MemberIterator(text_, nodes_, index_), MemberIterator(text_, nodes_, index_)};
  return {MemberIterator(text_, nodes_, index_ + 1), MemberIterator(text_, nodes_, node().after)};
}

std::optional<View> View::find(std::string_view key) const {
  std::optional<View> found;
  for (const Member& member : members()) {
    // There is no early exit, so a later duplicate replaces an earlier match and each lookup walks
    // the whole object.
    if (member.key.string_equals(key)) found = member.value;
  }
  return found;
}

std::expected<Document, std::string> Document::parse(std::string text) {
  Document document;
  // The text moves in before parsing, and the index refers to it by offset, so returning the
  // document does not upset the nodes.
  document.text_ = std::move(text);
  document.reserve_index();
  if (auto parsed = detail::parse(document.text_, document.nodes_); !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  document.indexed_ = true;
  return document;
}

std::expected<Document, std::string> Document::check(std::string text) {
  Document document;
  document.text_ = std::move(text);
  if (auto checked = detail::check(document.text_); !checked) return std::unexpected(std::move(checked.error()));
  return document;
}

// Repeated calls do nothing. It is meant for documents from check(), whose text has passed the
// same parser.
void Document::index() {
  if (indexed_) return;
  reserve_index();
  // The text was checked already: this cannot fail.
  (void)detail::parse(text_, nodes_);
  indexed_ = true;
}

// Sets capacity only, so the vector can still grow: 800 bytes of text reserve 104 nodes, and the
// cap of 65536 is reached at about 512 KiB.
void Document::reserve_index() {
  // About one node per eight bytes of typical JSON, capped so a huge body
  // does not reserve far more than it turns out to need.
  nodes_.reserve(std::min<std::size_t>(text_.size() / 8 + 4, 1 << 16));
}

}  // namespace tarnwick::json
