/*
 * Pairs a status with the message text for each way a file request can fail, so that handlers such
 * as delete_file answer by name.
 */
#pragma once
// Every failure the file endpoints answer, by name. The 401 "未登录" and the
// 500 "数据库错误" are the api layer's (api/failure.hpp).

#include "api/failure.hpp"

namespace tarnwick::storage::failures {

using api::Failure;

inline constexpr Failure upload_unreadable{400, "读取上传文件失败"};
inline constexpr Failure file_missing_in_form{400, "缺少 file"};
inline constexpr Failure path_invalid{400, "文件路径不合法"};
inline constexpr Failure upload_failed{500, "文件上传失败"};
inline constexpr Failure record_save_failed{500, "保存文件记录失败"};
// Also the answer when another delete marked the record first and the update affected no rows.
inline constexpr Failure file_missing{404, "文件不存在"};
inline constexpr Failure file_config_unreadable{500, "文件配置异常"};
inline constexpr Failure file_path_unreadable{500, "文件路径异常"};
// delete_file compares configuration ids before it marks the record, so this answer leaves record
// and file untouched.
inline constexpr Failure other_storage{409, "该文件不属于当前本地存储，无法物理删除"};
inline constexpr Failure record_delete_failed{500, "删除文件记录失败"};
inline constexpr Failure stored_file_delete_failed{500, "删除存储文件失败"};

// A constant added above joins this array only when it is named here too.
inline constexpr Failure all[] = {
    upload_unreadable,      file_missing_in_form,      path_invalid,
    upload_failed,          record_save_failed,        file_missing,
    file_config_unreadable, file_path_unreadable,      other_storage,
    record_delete_failed,   stored_file_delete_failed,
};

}  // namespace tarnwick::storage::failures
