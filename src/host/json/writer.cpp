/*
 * Collects members as a key plus finished JSON text and orders them only when the object is
 * written out. Adding a member checks nothing: a repeated key stays and appears twice, and raw
 * text goes out exactly as given. Finishing leaves the collected members untouched, so more can be
 * added and the object written again.
 */
#include "host/json/writer.hpp"

#include <algorithm>

namespace tarnwick::json {

ObjectWriter& ObjectWriter::raw(std::string_view key, std::string_view json_value) {
  entries_.push_back(Entry{std::string(key), std::string(json_value)});
  return *this;
}

ObjectWriter& ObjectWriter::string(std::string_view key, std::string_view text) {
  entries_.push_back(Entry{std::string(key), quote(text)});
  return *this;
}

ObjectWriter& ObjectWriter::integer(std::string_view key, std::int64_t value) {
  entries_.push_back(Entry{std::string(key), std::to_string(value)});
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view key, bool value) {
  entries_.push_back(Entry{std::string(key), value ? "true" : "false"});
  return *this;
}

ObjectWriter& ObjectWriter::null(std::string_view key) {
  entries_.push_back(Entry{std::string(key), "null"});
  return *this;
}

std::string ObjectWriter::finish() const {
  // Sorting pointers keeps this method const and moves no strings; they stay valid because
  // entries_ does not change here.
  std::vector<const Entry*> order;
  order.reserve(entries_.size());
  std::size_t size = 2;
  for (const Entry& entry : entries_) {
    order.push_back(&entry);
    // The 4 covers two quotes, a colon and a comma. Escapes in a key can exceed the estimate, and
    // then the string simply grows.
    size += entry.key.size() + entry.value.size() + 4;
  }
  // std::string compares as unsigned bytes, the order clients expect.
  std::stable_sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->key < b->key; });
  std::string out;
  out.reserve(size);
  out.push_back('{');
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_quoted(out, order[i]->key);
    out.push_back(':');
    out.append(order[i]->value);
  }
  out.push_back('}');
  return out;
}

std::string array(std::span<const std::string> json_values) {
  std::size_t size = 2;
  // One extra byte per value pays for the commas; an empty span gives "[]".
  for (const std::string& value : json_values) size += value.size() + 1;
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (std::size_t i = 0; i < json_values.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(json_values[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace tarnwick::json
