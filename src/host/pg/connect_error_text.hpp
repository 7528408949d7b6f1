#pragma once
// What of libpq's connection errors may reach a log line or standard error.
// libpq quotes host names, ports, socket paths, user and database names in
// its messages, and when DATABASE_URL holds a password with an unencoded "@"
// or "/", those are pieces of the password (`could not translate host name
// "ss"` for `user:p@ss/word@host`). So quoted text taken from the URL's user
// or password is left out, and a message that still shows a piece of them
// gives way to a fixed description of its cause.

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::pg {

// Everything of `url` that may be a user name or password: the text between
// "://" and the last "@" (raw and percent-decoded), and the values of its
// `user` and `password` parameters as libpq parsed them.
std::vector<std::string> url_secrets(std::string_view url, std::string_view parsed_user,
                                     std::string_view parsed_password);

// libpq's connection-failure `message` made safe to log. Quoted text that
// is a piece of a secret, or holds 3 consecutive characters of one, becomes
// "…"; other quoted text (a host name, an option name) stays. Then, if a word
// of 3 or more characters left unquoted is a piece of a secret, the whole
// message gives way to a fixed description of the cause ("connection
// refused", "password authentication failed", ...).
std::string safe_connect_error(std::string_view message, const std::vector<std::string>& secrets);

}  // namespace tarnwick::pg
