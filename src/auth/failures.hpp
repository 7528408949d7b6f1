#pragma once
// Every failure the session endpoints answer, by name. The 401 "未登录" and
// the 500 "数据库错误" are the api layer's (api/failure.hpp).

#include "api/failure.hpp"

namespace tarnwick::auth::failures {

using api::Failure;

// The text is made per answer: the whole seconds left in place of {N}.
inline constexpr Failure login_blocked{429, "登录尝试过多，请在 {N} 秒后重试"};
inline constexpr Failure wrong_credentials{400, "账号或密码不正确"};
inline constexpr Failure token_creation_failed{500, "创建登录令牌失败"};
inline constexpr Failure administrator_missing{404, "管理员用户不存在"};
inline constexpr Failure token_unknown{401, "访问令牌不存在"};
inline constexpr Failure token_invalid{401, "访问令牌无效"};
inline constexpr Failure token_expired{401, "访问令牌已过期"};
inline constexpr Failure refresh_token_missing{401, "缺少刷新令牌"};
inline constexpr Failure refresh_token_unknown{401, "无效的刷新令牌"};
inline constexpr Failure refresh_token_expired{401, "刷新令牌已过期"};
inline constexpr Failure refresh_token_spent{401, "刷新令牌已失效"};
inline constexpr Failure refresh_row_unreadable{500, "令牌数据异常"};
inline constexpr Failure refresh_failed{500, "刷新令牌失败"};

inline constexpr Failure all[] = {
    login_blocked,       wrong_credentials,      token_creation_failed, administrator_missing, token_unknown,
    token_invalid,       token_expired,          refresh_token_missing, refresh_token_unknown, refresh_token_expired,
    refresh_token_spent, refresh_row_unreadable, refresh_failed,
};

}  // namespace tarnwick::auth::failures
