#pragma once
// Settings rows and their reading.
//
// A setting is one row: its key, its default (as text, read by the same rule
// as a given value), the rule its value must pass, a one-line description and
// the part of the service that owns it. Each part keeps a table of its own
// rows next to its code and fills its own settings struct from them;
// src/settings_list.cpp lists every table in the order start-up reads them.
// Reading has no side effects beyond the short-password warning.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/decimal.hpp"
#include "host/env_reader.hpp"
#include "host/startup_error.hpp"

namespace tarnwick {

// What --help and the README say of a setting.
struct SettingInfo {
  std::string_view key;
  // The text used when the key is absent (or not valid UTF-8), read like a
  // given value; nullopt when absence has a meaning of its own.
  std::optional<std::string_view> default_value;
  // Said of the default besides its value ("256 MiB"), or instead of it
  // when there is none ("off").
  std::string_view default_note;
  std::string_view description;  // one line
  std::string_view owner;        // "host", "auth", "storage", "content", "api"
  bool required = false;         // absent: "KEY is required"
};

// The default as --help shows it: "7778", "268435456 (256 MiB)", "off",
// "required".
std::string shown_default(const SettingInfo& setting);

// Checks one value (the default's text when the key is absent; nullopt when
// there is neither) into the owner's settings.
template <class Values>
using SettingReader = std::expected<void, StartupError> (*)(const SettingInfo& setting,
                                                             std::optional<std::string_view> text, Values& values);

template <class Values>
struct SettingRow {
  SettingInfo info;
  // Null for a setting read where it is used (VORN_LOG, ID_WORKER_ID):
  // listed for --help and the documents, read and checked there.
  SettingReader<Values> read = nullptr;
};

// Rows read one after another into `Values`, then `finish`, the checks that
// need several of them.
template <class Values>
struct SettingTable {
  using values_type = Values;
  std::span<const SettingRow<Values>> rows;
  std::expected<void, StartupError> (*finish)(Values& values) = nullptr;
};

std::unexpected<StartupError> setting_failure(std::string text, std::vector<std::string> causes = {});

// The text a row is read from: the environment's value, else its default.
// Required rows fail here when absent.
std::expected<std::optional<std::string>, StartupError> setting_text(const EnvReader& env, const SettingInfo& setting);

template <class Values>
std::expected<void, StartupError> read_setting(const EnvReader& env, const SettingRow<Values>& row, Values& values) {
  if (row.read == nullptr) return {};
  auto text = setting_text(env, row.info);
  if (!text) return std::unexpected(std::move(text.error()));
  return row.read(row.info, *text ? std::optional<std::string_view>(**text) : std::nullopt, values);
}

template <class Values>
std::expected<void, StartupError> read_settings(const EnvReader& env, const SettingTable<Values>& table,
                                                Values& values) {
  for (const SettingRow<Values>& row : table.rows)
    if (auto read = read_setting(env, row, values); !read) return read;
  if (table.finish) return table.finish(values);
  return {};
}

// ---- Rules shared by the tables ----
// Each is a reader for a row whose value lands in `member`; the range is
// part of the rule.

template <class>
struct setting_member;
template <class Owner, class Value>
struct setting_member<Value Owner::*> {
  using owner = Owner;
  using value = Value;
};
template <auto member>
using setting_owner = typename setting_member<decltype(member)>::owner;
template <auto member>
using setting_value = typename setting_member<decltype(member)>::value;

// The value as given, any UTF-8 text.
template <auto member>
std::expected<void, StartupError> any_text(const SettingInfo&, std::optional<std::string_view> text,
                                           setting_owner<member>& values) {
  values.*member = setting_value<member>(text.value_or(""));
  return {};
}

// An integer: "KEY must be an integer" with the parser's reason otherwise.
template <auto member>
std::expected<void, StartupError> integer(const SettingInfo& setting, std::optional<std::string_view> text,
                                          setting_owner<member>& values) {
  auto value = decimal::parse<setting_value<member>>(text.value_or(""));
  if (!value) return setting_failure(std::string(setting.key) + " must be an integer", {value.error()});
  values.*member = *value;
  return {};
}

// A whole number of seconds from `min` to `max`.
template <auto member, std::int64_t min, std::int64_t max>
std::expected<void, StartupError> seconds_between(const SettingInfo& setting, std::optional<std::string_view> text,
                                                  setting_owner<member>& values) {
  auto seconds = decimal::parse<std::int64_t>(text.value_or(""));
  if (!seconds) return setting_failure(std::string(setting.key) + " must be an integer", {seconds.error()});
  if (*seconds < min || *seconds > max)
    return setting_failure(std::string(setting.key) + " must be between " + std::to_string(min) + " and " +
                           std::to_string(max) + " seconds");
  values.*member = *seconds;
  return {};
}

// An integer from 1 up: "KEY must be a positive integer" for anything else.
template <auto member>
std::expected<void, StartupError> positive(const SettingInfo& setting, std::optional<std::string_view> text,
                                           setting_owner<member>& values) {
  auto value = decimal::parse<setting_value<member>>(text.value_or(""));
  if (!value || *value == 0) return setting_failure(std::string(setting.key) + " must be a positive integer");
  values.*member = *value;
  return {};
}

// `value` in decimal, usable as a row's default so that a constant shared
// with other code is written once.
template <std::uint64_t value>
inline constexpr auto decimal_chars = [] {
  std::array<char, 21> digits{};
  std::size_t length = 0;
  std::uint64_t rest = value;
  do {
    digits[length++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  std::array<char, 21> text{};
  for (std::size_t i = 0; i < length; ++i) text[i] = digits[length - 1 - i];
  return std::pair{text, length};
}();
template <std::uint64_t value>
inline constexpr std::string_view decimal_text{decimal_chars<value>.first.data(), decimal_chars<value>.second};

}  // namespace tarnwick
