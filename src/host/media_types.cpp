/*
 * Maps a stored file's name to its content type by a binary search in a table fixed at compile
 * time. The lookup cuts the name down to its last path segment, takes the text after the last dot,
 * lowers its case and searches for it. Each step that finds nothing usable returns
 * `unknown_media_type`, so callers get a usable value for any name.
 */
#include "host/media_types.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "host/ascii.hpp"

namespace tarnwick::http {
namespace {

// Sorted by extension for binary search; textual types name their charset so
// browsers do not guess one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 52> media_types = {{
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"apng", "image/apng"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"m4a", "audio/mp4"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rar", "application/vnd.rar"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xls", "application/vnd.ms-excel"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
}};

// lower_bound gives wrong answers on an unsorted table, so an entry added out of order stops the
// build. Keys must also be lower case, since the lookup lowers only the file's extension.
static_assert(std::ranges::is_sorted(media_types, {}, &std::pair<std::string_view, std::string_view>::first));

}  // namespace

std::string_view media_type_for(std::string_view file_name) {
  const auto slash = file_name.find_last_of('/');
  // Dots in directory names must not count: "v1.2/readme" becomes "readme", which has no
  // extension.
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const auto dot = file_name.find_last_of('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) return unknown_media_type;
  const std::string_view extension_text = file_name.substr(dot + 1);
  // The longest key, "woff2", has five characters, so a longer text than this cannot match and is
  // not worth copying.
  if (extension_text.size() > 8) return unknown_media_type;
  const std::string extension = ascii::lowered(extension_text);
  const auto found = std::ranges::lower_bound(media_types, std::string_view{extension}, {},
                                              &std::pair<std::string_view, std::string_view>::first);
  // lower_bound gives the first key not less than the extension, which may be another one: "jpf"
  // lands on "jpg". Only an equal key counts.
  if (found == media_types.end() || found->first != extension) return unknown_media_type;
  return found->second;
}

}  // namespace tarnwick::http
