#pragma once
// How an upload's stored path and public URL are made from the form.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::storage {

// The last component of a client's file name, with "\" counting as "/"
// (browsers on Windows may send a whole path); "upload.bin" when nothing is
// left.
std::string upload_base_name(std::string_view file_name);

// The text after the base name's last ".", when that "." is not its first
// character; nullopt otherwise (".env", "README", ".", "..").
std::optional<std::string_view> name_extension(std::string_view base_name);

// The extension in lower case when it is 1 to 16 ASCII letters or digits;
// nullopt otherwise.
std::optional<std::string> content_path_extension(std::string_view base_name);

// 64 lowercase hexadecimal digits of the SHA-256 digest of `bytes`; nullopt
// only when the crypto library cannot run the digest (out of memory).
std::optional<std::string> sha256_hex(std::string_view bytes);

// The path derived from the content: its digest, then "." and the extension
// when content_path_extension gives one. Identical content with the same
// extension always lands on the same path.
std::string content_derived_path(std::string_view digest_hex, std::string_view base_name);

// A client-chosen path with Unicode white space removed at both ends,
// immediately followed by the base name (no separator added: a directory
// must end with "/"); nullopt when the trimmed path is empty. The result
// still has to pass normalize_relative_path.
std::optional<std::string> chosen_path_candidate(std::string_view path, std::string_view base_name);

// The base URL without trailing "/", then "/", then the relative path without
// leading "/", each of its segments percent-encoded: every byte but the
// letters, digits, "-._~!$&'()*+,;=:@" becomes %XX, so that decoding the URL
// once gives back exactly the stored name ("%", spaces and non-ASCII letters
// included).
std::string public_file_url(std::string_view base_url, std::string_view relative_path);

// What a stored upload may be, checked before anything is written: the
// columns of infra_file (lengths in characters, as the database counts them)
// and what file systems take.
inline constexpr std::size_t max_stored_path_bytes = 512;
inline constexpr std::size_t max_path_segment_bytes = 255;
inline constexpr std::size_t max_path_segments = 16;
inline constexpr std::size_t max_file_name_characters = 256;
inline constexpr std::size_t max_file_url_characters = 1024;
inline constexpr std::size_t max_content_type_characters = 128;

// Why a normalised path cannot be stored (too long, a segment too long, too
// deep, or the name of a temporary upload file), or nullopt.
std::optional<std::string> stored_path_problem(std::string_view normalized);

// Why `text` cannot be stored in a text column of `max_characters`
// characters (not UTF-8, a NUL byte, too long), or nullopt.
std::optional<std::string> column_text_problem(std::string_view text, std::size_t max_characters);

}  // namespace tarnwick::storage
