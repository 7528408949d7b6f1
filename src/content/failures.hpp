/*
 * Names the failures of the content endpoints as constants, each a code with the message the
 * client sees, and gathers them in one array. Handlers pick a constant by name. Codes follow one
 * pattern: 400 for a missing key, 404 for a missing row, 500 for a step that failed.
 */
#pragma once
// Every failure the content endpoints answer, by name. The 401 "未登录" and
// the 500 "数据库错误" are the api layer's (api/failure.hpp).

#include "api/failure.hpp"

namespace tarnwick::content::failures {

using api::Failure;

inline constexpr Failure delete_failed{500, "删除失败"};
inline constexpr Failure app_info_id_missing{400, "缺少 appInfoId"};
inline constexpr Failure version_missing{404, "应用版本不存在"};
inline constexpr Failure root_section_create_failed{500, "创建流程失败"};
inline constexpr Failure child_section_create_failed{500, "创建子流程失败"};
inline constexpr Failure id_missing{400, "缺少 id"};
inline constexpr Failure section_update_failed{500, "更新流程失败"};
inline constexpr Failure section_missing{404, "流程不存在"};
inline constexpr Failure app_section_id_missing{400, "缺少 appSectionId"};
inline constexpr Failure screen_shift_failed{500, "调整截图顺序失败"};
inline constexpr Failure screen_create_failed{500, "创建截图失败"};
inline constexpr Failure screen_id_missing{400, "更新截图需要 id"};
inline constexpr Failure screen_update_failed{500, "更新截图失败"};
inline constexpr Failure screen_missing{404, "截图不存在"};
inline constexpr Failure category_read_failed{500, "读取分类失败"};
inline constexpr Failure app_id_missing{400, "缺少 appId"};
// The favourite toggle answers this for a failed insert and a failed revival alike; only removal
// uses unfavorite_failed.
inline constexpr Failure favorite_failed{500, "收藏失败"};
inline constexpr Failure unfavorite_failed{500, "取消收藏失败"};

// Holds copies, and nothing ties it to the constants above: a new failure has to be added here by
// hand as well.
inline constexpr Failure all[] = {
    delete_failed,
    app_info_id_missing,
    version_missing,
    root_section_create_failed,
    child_section_create_failed,
    id_missing,
    section_update_failed,
    section_missing,
    app_section_id_missing,
    screen_shift_failed,
    screen_create_failed,
    screen_id_missing,
    screen_update_failed,
    screen_missing,
    category_read_failed,
    app_id_missing,
    favorite_failed,
    unfavorite_failed,
};

}  // namespace tarnwick::content::failures
