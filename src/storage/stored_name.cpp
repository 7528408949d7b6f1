#include "storage/stored_name.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "host/ascii.hpp"
#include "host/hex.hpp"
#include "host/trim.hpp"
#include "storage/upload_form.hpp"

namespace tarnwick::storage {

namespace {

bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string upload_base_name(std::string_view file_name) {
  std::size_t cut = 0;
  for (std::size_t i = 0; i < file_name.size(); ++i)
    if (file_name[i] == '/' || file_name[i] == '\\') cut = i + 1;
  const std::string_view base = file_name.substr(cut);
  return std::string(base.empty() ? default_upload_name : base);
}

std::optional<std::string_view> name_extension(std::string_view base_name) {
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
  candidate += base_name;
  return candidate;
}

std::string public_file_url(std::string_view base_url, std::string_view relative_path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  while (relative_path.starts_with('/')) relative_path.remove_prefix(1);
  std::string url(base_url);
  url += '/';
  url += relative_path;
  return url;
}

}  // namespace tarnwick::storage
