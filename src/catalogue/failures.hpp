#pragma once
// Every failure the catalogue endpoints answer, by name. The 401 "未登录" and
// the 500 "数据库错误" are the api layer's (api/failure.hpp).

#include "api/failure.hpp"

namespace tarnwick::catalogue::failures {

using api::Failure;

inline constexpr Failure name_and_platform_required{400, "应用名称和平台不能为空"};
inline constexpr Failure app_exists{400, "应用已存在"};
inline constexpr Failure app_create_failed{500, "创建应用失败"};
inline constexpr Failure id_missing{400, "缺少 id"};
inline constexpr Failure app_missing{404, "应用不存在"};
inline constexpr Failure app_update_failed{500, "更新应用失败"};
inline constexpr Failure version_sync_failed{500, "同步应用版本失败"};
inline constexpr Failure app_delete_failed{500, "删除失败"};
inline constexpr Failure version_create_failed{500, "创建应用版本失败"};

inline constexpr Failure all[] = {
    name_and_platform_required, app_exists,        app_create_failed,     id_missing, app_missing, app_update_failed,
    version_sync_failed,        app_delete_failed, version_create_failed,
};

}  // namespace tarnwick::catalogue::failures
