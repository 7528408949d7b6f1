#pragma once
// The optional ".env" file. It only fills gaps: a key already present in the
// process environment keeps its value, so an operator's explicit setting
// always beats the file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

using DotenvEntries = std::vector<std::pair<std::string, std::string>>;

// Parses a whole file: one KEY=value assignment per line, optionally prefixed
// by "export "; blank lines and lines starting with "#" are skipped. Values may
// be unquoted (ending at the line end or at a " #" comment, trailing blanks
// removed), single-quoted (literal, may span lines) or double-quoted (escapes
// \n \r \t \" \\ \$ \', may span lines). Any malformed line makes the whole
// file unusable: nullopt. Entries come back in file order, duplicates kept.
std::optional<DotenvEntries> parse_dotenv(std::string_view content);

// Looks for ".env" in `start` and then each parent directory and loads the
// first regular file found into the process environment without replacing
// existing keys. A missing, unreadable or malformed file is silently ignored.
void load_dotenv_from(const std::filesystem::path& start);

// load_dotenv_from(the working directory). Runs before logging exists, so it
// has nothing to report.
void load_dotenv();

}  // namespace tarnwick
