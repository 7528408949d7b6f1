/*
 * Makes and checks the strings an upload is stored and published under. The base name cut from the
 * client's file name is either appended to a chosen path or reduced to an extension behind the
 * content's digest; the relative path is then checked for length and depth and encoded into a URL.
 * The functions keep no state between calls. From the two problem functions nullopt means the
 * value is acceptable, from the others that there is no result.
 */
#include "storage/stored_name.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>

#include "host/ascii.hpp"
#include "host/hex.hpp"
#include "host/trim.hpp"
#include "host/utf8.hpp"
#include "storage/storage_tree.hpp"
#include "storage/upload_form.hpp"

namespace tarnwick::storage {

namespace {

// Explicit ranges do not depend on the locale, and bytes of 0x80 and above are simply refused,
// whether char is signed or not.
bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string upload_base_name(std::string_view file_name) {
  std::size_t cut = 0;
  // `cut` ends just past the last separator: "C:\pics\cat.png" leaves "cat.png", and "dir/" leaves
  // nothing, so the default name steps in.
  for (std::size_t i = 0; i < file_name.size(); ++i)
    if (file_name[i] == '/' || file_name[i] == '\\') cut = i + 1;
  const std::string_view base = file_name.substr(cut);
  return std::string(base.empty() ? default_upload_name : base);
}

std::optional<std::string_view> name_extension(std::string_view base_name) {
  // The last dot of ".." is at index 1, so the test for a leading dot below would let it through
  // with an empty extension.
  if (base_name == "..") return std::nullopt;
  const std::size_t dot = base_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return base_name.substr(dot + 1);
}

std::optional<std::string> content_path_extension(std::string_view base_name) {
  const auto extension = name_extension(base_name);
  if (!extension || extension->empty() || extension->size() > 16) return std::nullopt;
  std::string lower;
  for (const char c : *extension) {
    // One unsuitable character drops the whole extension: "photo.JPG" gives "jpg", "x.c++" gives
    // none.
    if (!is_ascii_alphanumeric(c)) return std::nullopt;
    lower += ascii::lower(c);
  }
  return lower;
}

std::optional<std::string> sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::string out;
  out.reserve(2 * length);
  // EVP_Digest sets `length` to 32 for SHA-256, so only the used part of the larger buffer is
  // written out, as 64 digits.
  for (unsigned int i = 0; i < length; ++i) hex::append_byte(out, digest[i]);
  return out;
}

std::string content_derived_path(std::string_view digest_hex, std::string_view base_name) {
  std::string path(digest_hex);
  if (const auto extension = content_path_extension(base_name)) {
    path += '.';
    path += *extension;
  }
  return path;
}

std::optional<std::string> chosen_path_candidate(std::string_view path, std::string_view base_name) {
  const std::string_view trimmed = trim::unicode_white_space(path);
  if (trimmed.empty()) return std::nullopt;
  std::string candidate(trimmed);
  // "docs/" and "a.png" give "docs/a.png", but "docs" gives "docsa.png".
  candidate += base_name;
  return candidate;
}

std::string public_file_url(std::string_view base_url, std::string_view relative_path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  while (relative_path.starts_with('/')) relative_path.remove_prefix(1);
  static constexpr char hex[] = "0123456789ABCDEF";
  static constexpr std::string_view kept = "-._~!$&'()*+,;=:@/";
  std::string url(base_url);
  url += '/';
  for (const char c : relative_path) {
    if (is_ascii_alphanumeric(c) || kept.find(c) != std::string_view::npos) {
      url += c;
    } else {
      // char may be signed; without the cast a byte such as 0xE6 could be negative and index
      // outside `hex`. Here it becomes "%E6".
      const auto byte = static_cast<unsigned char>(c);
      url += '%';
      url += hex[byte >> 4];
      url += hex[byte & 0x0F];
    }
  }
  return url;
}

std::optional<std::string> stored_path_problem(std::string_view normalized) {
  if (normalized.size() > max_stored_path_bytes)
    return "file path longer than " + std::to_string(max_stored_path_bytes) + " bytes";
  std::size_t segments = 0;
  std::string_view last;
  // The body runs at least once, so an empty path counts as one segment and "a/b/c" as three;
  // afterwards `last` holds the final segment for the temporary-name test.
  for (std::string_view rest = normalized;;) {
    const std::size_t slash = rest.find('/');
    last = rest.substr(0, slash);
    if (last.size() > max_path_segment_bytes)
      return "file path segment longer than " + std::to_string(max_path_segment_bytes) + " bytes";
    ++segments;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (segments > max_path_segments)
    return "file path deeper than " + std::to_string(max_path_segments) + " segments";
  if (is_temporary_upload_name(last)) return "file path names a temporary upload file";
  return std::nullopt;
}

std::optional<std::string> column_text_problem(std::string_view text, std::size_t max_characters) {
  if (!utf8::is_valid(text)) return "not valid UTF-8";
  if (text.find('\0') != std::string_view::npos) return "contains a NUL byte";
  std::size_t characters = 0;
  // Counts every byte that does not continue a UTF-8 sequence: "é" is 0xC3 0xA9 and counts once.
  // This relies on the validity check above.
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  if (characters > max_characters) return "longer than " + std::to_string(max_characters) + " characters";
  return std::nullopt;
}

}  // namespace tarnwick::storage
