#pragma once
// Text fields of a multipart form, decoded to UTF-8 from the part's charset.
//
// Supported charsets (labels compared without regard to case or surrounding
// white space): UTF-8; windows-1252 and the labels browsers treat as it
// (us-ascii, iso-8859-1, latin1, …); UTF-16LE and UTF-16BE. An absent or
// unknown charset reads as UTF-8. A byte-order mark at the start overrides
// the label and is dropped. Decoding never fails: malformed input becomes
// U+FFFD, one for each maximal ill-formed subsequence.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::storage {

std::string decode_part_text(std::string_view bytes, const std::optional<std::string>& charset);

}  // namespace tarnwick::storage
