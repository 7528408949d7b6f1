#include "route_table.hpp"

#include "auth/login.hpp"
#include "auth/session_endpoints.hpp"
#include "catalogue/endpoints.hpp"
#include "content/endpoints.hpp"
#include "storage/file_endpoints.hpp"

namespace tarnwick {

std::vector<api::Route> route_table(const FeatureConfigs& configs) {
  using api::route;
  using http::bhttp::verb;
  const auth::SessionConfig& sessions = configs.sessions;
  const storage::StorageConfig& storage = configs.storage;
  const content::ContentConfig& content = configs.content;

  // One line per route, in registration order; paths after "/admin-api".
  return {
      api::signs_in(route<&auth::login>(verb::post, "/system/auth/login", sessions)),
      api::signs_in(route<&auth::refresh_token>(verb::post, "/system/auth/refresh-token", sessions)),
      route<&auth::logout>(verb::post, "/system/auth/logout", sessions),
      route<&auth::user_info>(verb::get, "/system/auth/get-user-info", sessions),
      route<&catalogue::app_get_all>(verb::get, "/admin/app/get-all"),
      route<&catalogue::app_list>(verb::get, "/admin/app/list"),
      route<&catalogue::app_page>(verb::get, "/admin/app/page"),
      route<&catalogue::app_details>(verb::get, "/admin/app/get-app-details"),
      route<&catalogue::app_create>(verb::post, "/admin/app/create"),
      route<&catalogue::app_update>(verb::put, "/admin/app/update"),
      route<&catalogue::app_delete>(verb::delete_, "/admin/app/delete"),
      route<&catalogue::categories>(verb::get, "/admin/app-category/list-all"),
      route<&catalogue::app_info_create>(verb::post, "/admin/app-info/create"),
      route<&content::section_create>(verb::post, "/admin/app-section/create"),
      route<&content::section_update>(verb::put, "/admin/app-section/update"),
      route<&content::section_delete>(verb::delete_, "/admin/app-section/delete"),
      route<&content::favorite_sections>(verb::get, "/admin/app-section/get-favorite"),
      route<&content::favorite_app>(verb::post, "/admin/favorite/create-app-favorite"),
      route<&content::favorite_section>(verb::post, "/admin/favorite-section/create"),
      route<&content::screen_page>(verb::get, "/admin/screen/page", content),
      route<&content::screen_create>(verb::post, "/admin/screen/create"),
      route<&content::screen_update>(verb::put, "/admin/screen/update"),
      route<&content::screen_delete>(verb::delete_, "/admin/screen/delete"),
      route<&storage::upload_url>(verb::post, "/infra/file/upload-url", storage),
      route<&storage::delete_file>(verb::delete_, "/infra/file/delete", storage),
      // Stored files, read-only, streamed by the file service itself.
      api::mount<&storage::serve_files>("/files", storage),
  };
}

}  // namespace tarnwick
