#include "api/settings.hpp"

#include "api/row_ids.hpp"

namespace tarnwick::api {
namespace {

const SettingRow<ApiSettings> rows[] = {
    {{.key = "ID_WORKER_ID",
      .default_value = decimal_text<default_worker_id>,
      .description = "worker number 0 to 63 in generated row ids, its own for every process on a database; "
                     "read on first use",
      .owner = "api"}},
};

}  // namespace

SettingTable<ApiSettings> settings() { return {rows}; }

}  // namespace tarnwick::api
