// libFuzzer target for the upload path rules: normalize_relative_path,
// chosen_path_candidate and the upload name helpers, and the way an upload's
// stored path is made from them. Input: a chosen path, "\n", a client file
// name, "\n", then content bytes. Properties:
//   - a normalised path is non-empty UTF-8 of "/"-joined segments, none
//     empty, ".", ".." or holding "\", control characters, "#" or "?";
//     normalising it again gives it back, and leading "./", doubled or
//     backslash separators change nothing; a refusal is one of the four
//     documented texts and the same as a model reading segment by segment;
//   - the stored path of an upload never leaves the storage root;
//   - the base name has no separator, the extension rules hold, and the
//     content-derived path is the digest plus the extension.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "host/utf8.hpp"
#include "host/json/text.hpp"
#include "storage/paths.hpp"
#include "storage/stored_name.hpp"

namespace {

using tarnwick::storage::normalize_relative_path;

// The expected refusal, segment by segment, or nullopt when the path is fine.
std::optional<std::string> model_refusal(std::string_view text) {
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view segment = text.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return "file path escapes storage root";
    if (!tarnwick::utf8::is_valid(segment)) return "file path must be valid UTF-8";
    for (std::size_t i = 0; i < segment.size(); ++i) {
      const auto byte = static_cast<unsigned char>(segment[i]);
      const bool c1 = byte == 0xC2 && i + 1 < segment.size() && static_cast<unsigned char>(segment[i + 1]) <= 0x9F;
      if (byte < 0x20 || byte == 0x7F || byte == '#' || byte == '?' || c1) {
        return "file path contains unsupported characters";
      }
    }
    any = true;
  }
  if (!any) return "file path must not be empty";
  return std::nullopt;
}

void check_normalized(std::string_view text) {
  const auto normalized = normalize_relative_path(text);
  const auto refusal = model_refusal(text);
  FUZZ_CHECK(normalized.has_value() == !refusal.has_value());
  if (!normalized) {
    FUZZ_CHECK(normalized.error().message == *refusal);
    FUZZ_CHECK(!normalized.error().cause);
    return;
  }
  const std::string& path = *normalized;
  FUZZ_CHECK(!path.empty() && path.front() != '/' && path.back() != '/');
  FUZZ_CHECK(path.find("//") == std::string::npos && path.find('\\') == std::string::npos);
  FUZZ_CHECK(tarnwick::utf8::is_valid(path));
  FUZZ_CHECK(path.size() <= text.size());
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view segment = std::string_view(path).substr(start, end - start);
    FUZZ_CHECK(!segment.empty() && segment != "." && segment != "..");
    start = end + 1;
  }
  FUZZ_CHECK(normalize_relative_path(path) == path);
  FUZZ_CHECK(normalize_relative_path("./" + std::string(text)) == path);
  std::string doubled;
  for (const char c : text) {
    doubled += c;
    if (c == '/') doubled += "\\";
  }
  FUZZ_CHECK(normalize_relative_path("\\" + doubled + "/") == path);
  // Below the root, whatever the segments look like.
  const std::filesystem::path root = "/srv/uploads";
  const auto joined = (root / path).lexically_normal();
  const auto relative = joined.lexically_relative(root);
  FUZZ_CHECK(!relative.empty() && *relative.begin() != "..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::string_view chosen = input.field();
  const std::string_view file_name = input.field();
  const std::string_view content = input.rest();

  check_normalized(chosen);

  const std::string base = tarnwick::storage::upload_base_name(file_name);
  FUZZ_CHECK(!base.empty() && base.find_first_of("/\\") == std::string::npos);
  FUZZ_CHECK(base == "upload.bin" || file_name.ends_with(base));
  const auto extension = tarnwick::storage::name_extension(base);
  if (extension) {
    FUZZ_CHECK(base.ends_with("." + std::string(*extension)) && extension->find('.') == std::string_view::npos);
    FUZZ_CHECK(extension->size() + 1 < base.size());
  }
  const auto content_extension = tarnwick::storage::content_path_extension(base);
  if (content_extension) {
    FUZZ_CHECK(extension && content_extension->size() == extension->size() && content_extension->size() <= 16);
    for (const char c : *content_extension) FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
  }

  // The stored path, as an upload makes it.
  const auto candidate = tarnwick::storage::chosen_path_candidate(chosen, base);
  if (candidate) {
    FUZZ_CHECK(candidate->ends_with(base) && candidate->size() > base.size());
    check_normalized(*candidate);
  } else {
    const auto digest = tarnwick::storage::sha256_hex(content);
    FUZZ_CHECK(digest && digest->size() == 64);
    const std::string derived = tarnwick::storage::content_derived_path(*digest, base);
    FUZZ_CHECK(derived == *digest + (content_extension ? "." + *content_extension : ""));
    FUZZ_CHECK(normalize_relative_path(derived) == derived);
  }

  const std::string url = tarnwick::storage::public_file_url(chosen, file_name);
  FUZZ_CHECK(url.find('/') != std::string::npos);
  return 0;
}
