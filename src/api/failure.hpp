#pragma once
// A failure answer: the envelope's `code` and `msg`, each declared once by
// name. Every feature keeps its own in `src/<feature>/failures.hpp`
// (`<feature>::failures::...`, with `all` listing every one of them for the
// API document); the ones several features answer live here. A handler
// returns a failure by name: `co_return api::failed(failures::app_missing);`.
// A failed database or storage call is answered through api::failed_call
// (api/db_failure.hpp), which also logs it.

#include <string_view>

namespace tarnwick::api {

struct Envelope;

struct Failure {
  int code;
  std::string_view msg;
};

// The envelope {"code":code,"data":null,"msg":msg}.
Envelope failed(Failure failure);

namespace failures {

inline constexpr Failure not_signed_in{401, "未登录"};
inline constexpr Failure database_error{500, "数据库错误"};

inline constexpr Failure all[] = {not_signed_in, database_error};

}  // namespace failures

}  // namespace tarnwick::api
