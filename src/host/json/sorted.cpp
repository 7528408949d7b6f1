#include "host/json/sorted.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/hex.hpp"
#include "host/utf8.hpp"

namespace tarnwick::json {

namespace {

using detail::Node;

// ---------------------------------------------------------------------------
// One pass, no index
// ---------------------------------------------------------------------------

// One member of an open object: its quoted key in the source, and where it
// starts and ends in the output (`end` is filled in when the object closes).
// `prefix` holds the first eight bytes of an unescaped key, big-endian and
// zero-padded, so most comparisons are one integer comparison: such a key
// holds no byte below 0x20, so padding orders a shorter key first.
struct MemberSpan {
  std::uint64_t prefix;
  const char* key;
  std::uint32_t key_size;
  std::uint32_t begin;
  std::uint32_t end;
  bool escaped;
};

// Bytes a string scan stops at: quote, backslash, control characters and
// the lead of a multi-byte sequence.
constexpr std::array<bool, 256> string_stops = [] {
  std::array<bool, 256> stops{};
  for (int byte = 0; byte < 256; ++byte) stops[byte] = byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80;
  return stops;
}();

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t key_prefix(std::string_view contents) {
  std::uint64_t prefix = 0;
  if (contents.size() >= 8) {
    std::memcpy(&prefix, contents.data(), 8);
    return std::byteswap(prefix);  // little-endian machines; see the static_assert
  }
  for (std::size_t i = 0; i < contents.size(); ++i) {
    prefix |= std::uint64_t{static_cast<unsigned char>(contents[i])} << (56 - 8 * i);
  }
  return prefix;
}
static_assert(std::endian::native == std::endian::little);

// Byte order of two keys' decoded contents.
int compare_keys(const MemberSpan& a, const MemberSpan& b) {
  const std::string_view a_quoted(a.key, a.key_size);
  const std::string_view b_quoted(b.key, b.key_size);
  if (a.escaped || b.escaped) {
    return detail::decode_string(a_quoted, a.escaped).compare(detail::decode_string(b_quoted, b.escaped));
  }
  if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
  // Equal first eight bytes: a key shorter than that is equal to the other.
  const std::string_view a_rest = a_quoted.substr(1, a_quoted.size() - 2);
  const std::string_view b_rest = b_quoted.substr(1, b_quoted.size() - 2);
  if (a_rest.size() <= 8 || b_rest.size() <= 8) return a_rest.size() < b_rest.size() ? -1 : a_rest.size() > b_rest.size();
  return a_rest.substr(8).compare(b_rest.substr(8));
}

// Stable order of `count` members by key; objects are small, so insertion
// sort (no allocation) serves them and larger ones use std::stable_sort.
template <typename Less>
void stable_order(std::uint32_t* first, std::uint32_t* last, Less less) {
  if (last - first > 24) {
    std::stable_sort(first, last, less);
    return;
  }
  for (std::uint32_t* i = first + 1; i < last; ++i) {
    const std::uint32_t item = *i;
    std::uint32_t* j = i;
    while (j > first && less(item, *(j - 1))) {
      *j = *(j - 1);
      --j;
    }
    *j = item;
  }
}

// Buffers kept between calls on the same thread; listings sort every answer.
struct Reused {
  std::vector<MemberSpan> members;
  std::vector<std::uint32_t> order;
  std::vector<char> scratch;
};
thread_local Reused reused;

// Writes the sorted compact form of a text into a buffer as long as the text,
// checking it as strictly as the reader does. Containers are tracked on an
// explicit stack bounded like the reader's; open objects' members on one
// shared list, innermost last.
class OnePass {
 public:
  OnePass(std::string_view text, char* out)
      : p_(text.data()), run_(text.data()), end_(text.data() + text.size()), out_(out), w_(out) {}

  // The length written, or nullopt when the text is not JSON.
  std::optional<std::size_t> run() {
    members_.clear();
    if (!value_loop()) return std::nullopt;
    flush();
    return static_cast<std::size_t>(w_ - out_);
  }

 private:
  struct Frame {
    std::uint32_t start;         // output position of the opening bracket
    std::uint32_t members_base;  // objects: first slot in members_
    bool object;
    bool sorted;  // objects: keys ascend so far (ties allowed)
  };

  // Source text is copied in runs between whitespace: everything from run_
  // to p_ is still to be copied, and the output position of p_ is where it
  // will land.
  std::uint32_t written() const { return static_cast<std::uint32_t>((w_ - out_) + (p_ - run_)); }

  void flush() {
    std::memcpy(w_, run_, static_cast<std::size_t>(p_ - run_));
    w_ += p_ - run_;
    run_ = p_;
  }

  void skip_whitespace() {
    if (p_ == end_ || !is_space(*p_)) return;
    flush();
    do ++p_;
    while (p_ < end_ && is_space(*p_));
    run_ = p_;
  }

  // A string at p_ (on its opening quote), checked.
  bool string(bool& escaped) {
    ++p_;
    for (;;) {
#if defined(__SSE2__)
      // Sixteen bytes at a time: a signed "less than 0x20" also catches every
      // byte from 0x80 up.
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i space = _mm_set1_epi8(0x20);
      while (end_ - p_ >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                                           _mm_cmplt_epi8(block, space));
        const int mask = _mm_movemask_epi8(stops);
        if (mask != 0) {
          p_ += __builtin_ctz(static_cast<unsigned>(mask));
          break;
        }
        p_ += 16;
      }
#endif
      while (p_ < end_ && !string_stops[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      const auto byte = static_cast<unsigned char>(*p_);
      if (byte == '"') {
        ++p_;
        return true;
      }
      if (byte == '\\') {
        escaped = true;
        if (!escape()) return false;
      } else if (byte < 0x20) {
        return false;
      } else {
        const std::size_t length = utf8::sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
        if (length == 0) return false;
        p_ += length;
      }
    }
  }

  // Four hex digits at p_.
  bool hex4(unsigned& value) {
    if (end_ - p_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex::digit_value(p_[i]);
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    p_ += 4;
    return true;
  }

  // An escape at p_ (on the backslash); surrogates must come in escaped pairs.
  bool escape() {
    ++p_;
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': ++p_; return true;
      case 'u': break;
      default: return false;
    }
    ++p_;
    unsigned first = 0;
    if (!hex4(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) return false;
    if (first < 0xD800 || first > 0xDBFF) return true;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    unsigned second = 0;
    if (!hex4(second)) return false;
    return second >= 0xDC00 && second <= 0xDFFF;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A key at p_ (on its quote) of the innermost object, then its colon.
  bool key() {
    Frame& frame = stack_[depth_ - 1];
    const std::uint32_t begin = written();
    const char* const key = p_;
    bool escaped = false;
    if (!string(escaped)) return false;
    const auto key_size = static_cast<std::uint32_t>(p_ - key);
    const std::uint64_t prefix = escaped ? 0 : key_prefix(std::string_view(key + 1, key_size - 2));
    const MemberSpan member{prefix, key, key_size, begin, 0, escaped};
    if (frame.sorted && members_.size() > frame.members_base) {
      const MemberSpan& previous = members_.back();
      // Mostly settled by the prefixes alone.
      if (previous.escaped || escaped || previous.prefix == prefix ? compare_keys(previous, member) > 0
                                                                    : previous.prefix > prefix) {
        frame.sorted = false;
      }
    }
    members_.push_back(member);
    skip_whitespace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool open(bool object) {
    if (depth_ == max_depth) return false;
    stack_[depth_++] = Frame{written(), static_cast<std::uint32_t>(members_.size()), object, true};
    ++p_;
    return true;
  }

  // Closes the innermost container; p_ is on its closing bracket.
  void close() {
    const Frame& frame = stack_[--depth_];
    if (frame.object) {
      if (!frame.sorted) {
        flush();
        rearrange(frame);
      }
      members_.resize(frame.members_base);
    }
    ++p_;
  }

  // Writes the members of an object that is about to close in key order; its
  // members are already in their final form, so the object keeps its length.
  void rearrange(const Frame& frame) {
    MemberSpan* const first = members_.data() + frame.members_base;
    const auto count = static_cast<std::uint32_t>(members_.size() - frame.members_base);
    for (std::uint32_t i = 0; i + 1 < count; ++i) first[i].end = first[i + 1].begin - 1;  // before the comma
    first[count - 1].end = written();  // everything is flushed

    order_.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) order_[i] = i;
    stable_order(order_.data(), order_.data() + count, [&](std::uint32_t a, std::uint32_t b) {
      return compare_keys(first[a], first[b]) < 0;
    });

    const std::uint32_t body = frame.start + 1;
    scratch_.assign(out_ + body, w_);
    char* to = out_ + body;
    for (std::uint32_t i = 0; i < count; ++i) {
      const MemberSpan& member = first[order_[i]];
      if (i > 0) *to++ = ',';
      const std::size_t size = member.end - member.begin;
      std::memcpy(to, scratch_.data() + (member.begin - body), size);
      to += size;
    }
  }

  bool value_loop() {
    enum class State { value, after_value };
    State state = State::value;
    for (;;) {
      if (state == State::value) {
        skip_whitespace();
        if (p_ == end_) return false;
        switch (*p_) {
          case '{':
            if (!open(true)) return false;
            skip_whitespace();
            if (p_ == end_) return false;
            if (*p_ == '}') {
              close();
              state = State::after_value;
            } else if (*p_ == '"') {
              if (!key()) return false;
            } else {
              return false;
            }
            continue;
          case '[':
            if (!open(false)) return false;
            skip_whitespace();
            if (p_ != end_ && *p_ == ']') {
              close();
              state = State::after_value;
            }
            continue;
          case '"': {
            bool escaped = false;
            if (!string(escaped)) return false;
            break;
          }
          case 't':
            if (!literal("true")) return false;
            break;
          case 'f':
            if (!literal("false")) return false;
            break;
          case 'n':
            if (!literal("null")) return false;
            break;
          default:
            if (*p_ != '-' && !is_digit(*p_)) return false;
            if (!number()) return false;
            break;
        }
        state = State::after_value;
        continue;
      }

      skip_whitespace();
      if (depth_ == 0) return p_ == end_;
      if (p_ == end_) return false;
      const Frame& frame = stack_[depth_ - 1];
      const char c = *p_;
      if (c == (frame.object ? '}' : ']')) {
        close();
        continue;
      }
      if (c != ',') return false;
      ++p_;
      if (frame.object) {
        skip_whitespace();
        if (p_ == end_ || *p_ != '"') return false;
        if (!key()) return false;
      }
      state = State::value;
    }
  }

  const char* p_;
  const char* run_;
  const char* const end_;
  char* const out_;
  char* w_;
  std::size_t depth_ = 0;
  std::array<Frame, max_depth> stack_;
  // Kept between calls on the same thread; listings sort every answer.
  std::vector<MemberSpan>& members_ = reused.members;
  std::vector<std::uint32_t>& order_ = reused.order;
  std::vector<char>& scratch_ = reused.scratch;
};

// ---------------------------------------------------------------------------
// From the node index
// ---------------------------------------------------------------------------

// Orders key node indices by their decoded key bytes, keeping equal keys in
// document order. Objects are small, so insertion sort (stable, no
// allocation) serves them; larger ones fall back to std::stable_sort.
void sort_keys(std::uint32_t* first, std::uint32_t* last, std::string_view text, const Node* nodes) {
  const auto less = [&](std::uint32_t a, std::uint32_t b) {
    return View::compare_strings(View(text, nodes, a), View(text, nodes, b)) < 0;
  };
  if (last - first > 24) {
    std::stable_sort(first, last, less);
    return;
  }
  for (std::uint32_t* i = first + 1; i < last; ++i) {
    const std::uint32_t key = *i;
    std::uint32_t* j = i;
    while (j > first && less(key, *(j - 1))) {
      *j = *(j - 1);
      --j;
    }
    *j = key;
  }
}

// Walks the node index with an explicit stack (its depth is bounded by the
// parser), copying every already-sorted compact subtree in one piece.
void write_sorted(std::string& out, std::string_view text, const Node* nodes, std::uint32_t root) {
  struct Frame {
    std::uint32_t next;  // arrays: next element node; objects: next slot in `keys`
    std::uint32_t stop;  // arrays: node after the array; objects: end of its slots
    std::uint32_t keys_base;
    bool object;
    bool first;
  };
  std::array<Frame, max_depth + 1> stack;
  std::size_t depth = 0;
  std::vector<std::uint32_t> keys;  // key nodes of every open object, innermost last

  const auto open = [&](std::uint32_t index) {
    const Node& node = nodes[index];
    const bool container = node.kind == Kind::array || node.kind == Kind::object;
    if (!container || (node.flags & detail::compact_sorted) != 0) {
      out.append(text.data() + node.begin, node.end - node.begin);
      return;
    }
    if (node.kind == Kind::array) {
      out.push_back('[');
      stack[depth++] = Frame{index + 1, node.after, 0, false, true};
      return;
    }
    out.push_back('{');
    const auto base = static_cast<std::uint32_t>(keys.size());
    for (std::uint32_t key = index + 1; key < node.after; key = nodes[key + 1].after) keys.push_back(key);
    if ((node.flags & detail::keys_sorted) == 0) sort_keys(keys.data() + base, keys.data() + keys.size(), text, nodes);
    stack[depth++] = Frame{base, static_cast<std::uint32_t>(keys.size()), base, true, true};
  };

  open(root);
  while (depth > 0) {
    Frame& frame = stack[depth - 1];
    if (frame.next == frame.stop) {
      out.push_back(frame.object ? '}' : ']');
      if (frame.object) keys.resize(frame.keys_base);
      --depth;
      continue;
    }
    if (!frame.first) out.push_back(',');
    frame.first = false;
    if (!frame.object) {
      const std::uint32_t element = frame.next;
      frame.next = nodes[element].after;
      open(element);
    } else {
      const std::uint32_t key = keys[frame.next++];
      const Node& key_node = nodes[key];
      out.append(text.data() + key_node.begin, key_node.end - key_node.begin);
      out.push_back(':');
      open(key + 1);
    }
  }
}

}  // namespace

namespace detail {

bool append_sorted_in_one_pass(std::string& out, std::string_view json_text) {
  if (json_text.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
  const std::size_t start = out.size();
  std::optional<std::size_t> written;
  // The compact form is never longer than the source.
  out.resize_and_overwrite(start + json_text.size(), [&](char* buffer, std::size_t) {
    written = OnePass(json_text, buffer + start).run();
    return start + written.value_or(0);
  });
  // Do not keep the buffers of an unusually large document alive.
  if (reused.scratch.capacity() > (std::size_t{1} << 20) || reused.members.capacity() > (std::size_t{1} << 16)) {
    reused = Reused();
  }
  return written.has_value();
}

std::optional<std::string> sorted_in_one_pass(std::string_view json_text) {
  std::string out;
  if (!append_sorted_in_one_pass(out, json_text)) return std::nullopt;
  return out;
}

std::expected<std::string, std::string> sorted_from_index(std::string_view json_text) {
  // The node index is reused between calls on the same thread.
  thread_local std::vector<Node> nodes;
  if (auto parsed = detail::parse(json_text, nodes); !parsed) return std::unexpected(std::move(parsed.error()));
  std::string out;
  out.reserve(json_text.size());  // the compact form is never longer
  write_sorted(out, json_text, nodes.data(), 0);
  // Do not keep the index of an unusually large document alive.
  if (nodes.capacity() > (std::size_t{1} << 20)) {
    nodes = std::vector<Node>();
  }
  return out;
}

}  // namespace detail

std::expected<std::string, std::string> sorted_json(std::string_view json_text) {
  std::string out;
  if (auto appended = append_sorted_json(out, json_text); !appended) return std::unexpected(std::move(appended.error()));
  return out;
}

std::expected<void, std::string> append_sorted_json(std::string& out, std::string_view json_text) {
  if (detail::append_sorted_in_one_pass(out, json_text)) return {};
  // Not JSON: the reader says why.
  auto sorted = detail::sorted_from_index(json_text);
  if (!sorted) return std::unexpected(std::move(sorted.error()));
  out += *sorted;
  return {};
}

void append_sorted(std::string& out, const View& value) {
  write_sorted(out, value.source(), value.nodes(), value.index());
}

}  // namespace tarnwick::json
