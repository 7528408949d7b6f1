#pragma once
// The content type of a stored file, guessed from its name's extension.

#include <string_view>

namespace tarnwick::http {

inline constexpr std::string_view unknown_media_type = "application/octet-stream";

// Case-insensitive on the extension; unknown or missing extension gives
// `unknown_media_type`.
std::string_view media_type_for(std::string_view file_name);

}  // namespace tarnwick::http
