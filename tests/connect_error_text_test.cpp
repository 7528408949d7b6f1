// Connection errors as they reach the log and standard error: nothing of the
// URL's user or password, whatever libpq quoted. The same through the real
// binary is in startup_test.

#include <gtest/gtest.h>

#include "host/pg/connect_error_text.hpp"

namespace tarnwick::pg {
namespace {

TEST(ConnectErrorText, SecretsAreTheUserinfoAndTheParsedValues) {
  EXPECT_EQ(url_secrets("postgresql://app:p%40ss@db/x", "app", "p@ss"),
            (std::vector<std::string>{"app:p%40ss", "app:p@ss", "app", "p@ss"}));
  EXPECT_EQ(url_secrets("postgresql://app:a/b@c@db/x", "", ""), (std::vector<std::string>{"app:a/b@c"}));
  EXPECT_EQ(url_secrets("host=db password=secret", "", "secret"), (std::vector<std::string>{"secret"}));
  EXPECT_EQ(url_secrets("postgresql://db/x", "", ""), std::vector<std::string>{});
}

TEST(ConnectErrorText, QuotedPiecesAreLeftOutAndUnquotedOnesReplaceTheMessage) {
  const std::vector<std::string> secrets = url_secrets("postgresql://app:Sec:ret_PW_3@x9@127.0.0.1/db", "app", "");
  struct Case {
    const char* libpq;
    const char* logged;
  };
  const Case cases[] = {
      {"could not translate host name \"ret_PW_3@x9\" to address: Name or service not known",
       "could not translate host name \"…\" to address: Name or service not known"},
      {"invalid integer value \"Sec\" for connection option \"port\"",
       "invalid integer value \"…\" for connection option \"port\""},
      {"connection to server on socket \"/run/PW_3@x9/.s.PGSQL.1\" failed: Connection refused",
       "connection to server on socket \"…\" failed: Connection refused"},
      {"unterminated \"ret_PW", "unterminated \"…"},
      // Unquoted pieces: only a fixed description is left, with the cause.
      {"connection to server at 127.0.0.1, port 5432 failed: FATAL:  password authentication failed for user app",
       "password authentication failed (libpq's message is left out: it quotes parts of the connection URL)"},
      {"could not connect: ret_PW_3 refused",
       "could not connect to the database server (libpq's message is left out: it quotes parts of the connection "
       "URL)"},
      // Quoted text that is not from the user or password stays.
      {"connection to server at \"db\" (10.0.0.5), port 5432 failed: Connection refused",
       "connection to server at \"db\" (10.0.0.5), port 5432 failed: Connection refused"},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_connect_error(c.libpq, secrets), c.logged) << c.libpq;
}

TEST(ConnectErrorText, MessagesWithoutPiecesOfSecretsStayWhole) {
  // The user "postgres" shares "ost" with libpq's "host": only whole words
  // count.
  const auto secrets = url_secrets("postgresql://postgres@127.0.0.1:1/none", "postgres", "");
  for (const char* message : {
           "connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server running on "
           "that host and accepting TCP/IP connections?",
           "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  database \"none\" does not exist",
       }) {
    EXPECT_EQ(safe_connect_error(message, secrets), message);
  }
}

}  // namespace
}  // namespace tarnwick::pg
