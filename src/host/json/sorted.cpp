#include "host/json/sorted.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace tarnwick::json {

namespace {

using detail::Node;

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

std::expected<std::string, std::string> sorted_json(std::string_view json_text) {
  // The node index is reused between calls on the same thread; listings
  // call this on every answer.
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

void append_sorted(std::string& out, const View& value) {
  write_sorted(out, value.source(), value.nodes(), value.index());
}

}  // namespace tarnwick::json
