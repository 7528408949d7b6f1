// The failure tables and the API document agree: every failure a feature
// declares is some route's documented pair, and every documented pair is
// declared, byte for byte.

#include <fstream>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <utility>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "api/failure.hpp"
#include "auth/failures.hpp"
#include "catalogue/failures.hpp"
#include "content/failures.hpp"
#include "storage/failures.hpp"

namespace tarnwick::testing {
namespace {

using Pair = std::pair<std::int64_t, std::string>;

std::set<Pair> documented_pairs() {
  std::ifstream file(std::string(TARNWICK_SOURCE_DIR) + "/docs/openapi.json");
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const boost::json::value document = boost::json::parse(text);
  std::set<Pair> pairs;
  for (const auto& path : document.at("paths").as_object()) {
    for (const auto& operation : path.value().as_object()) {
      if (!operation.value().is_object()) continue;
      const auto* failures = operation.value().as_object().if_contains("x-failures");
      if (failures == nullptr) continue;
      for (const auto& pair : failures->as_array()) {
        pairs.emplace(pair.at("code").as_int64(), std::string(pair.at("msg").as_string()));
      }
    }
  }
  return pairs;
}

TEST(FailureTables, EveryDeclaredFailureIsDocumentedAndEveryDocumentedOneDeclared) {
  std::set<Pair> declared;
  for (const std::span<const api::Failure> table :
       {std::span<const api::Failure>(api::failures::all), std::span<const api::Failure>(auth::failures::all),
        std::span<const api::Failure>(catalogue::failures::all), std::span<const api::Failure>(content::failures::all),
        std::span<const api::Failure>(storage::failures::all)}) {
    // Within a table, one name per pair (two features may each declare
    // the same pair, as "缺少 id").
    std::set<Pair> own;
    for (const api::Failure& failure : table) {
      EXPECT_NE(failure.code, 0) << failure.msg;
      EXPECT_TRUE(own.emplace(failure.code, std::string(failure.msg)).second) << failure.code << " " << failure.msg;
    }
    declared.insert(own.begin(), own.end());
  }
  const std::set<Pair> documented = documented_pairs();
  for (const auto& pair : declared) EXPECT_TRUE(documented.contains(pair)) << pair.first << " " << pair.second;
  for (const auto& pair : documented) EXPECT_TRUE(declared.contains(pair)) << pair.first << " " << pair.second;
}

}  // namespace
}  // namespace tarnwick::testing
