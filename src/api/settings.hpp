#pragma once
// The API layer's one setting, ID_WORKER_ID, read where it is used: when the
// first row id is made (row_ids.hpp). Listed so that --help and the README
// name it.

#include "host/setting_row.hpp"

namespace tarnwick::api {

struct ApiSettings {};

SettingTable<ApiSettings> settings();

}  // namespace tarnwick::api
