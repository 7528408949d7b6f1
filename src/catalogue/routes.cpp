/*
 * Builds the table that ties each catalogue path and verb to its handler and to the API
 * description's account of that endpoint. The failure arrays come first, one per route, and
 * routes() refers to them by name, so an array and its row have to be kept in step by hand. A row
 * gives the shape of its answer either as inline JSON or as the name of a schema; of the names
 * used here, schemas() supplies AppPage. The command line's --openapi output is built from the
 * application's route table, while the handlers themselves are defined elsewhere and bound at
 * compile time.
 */
#include "catalogue/routes.hpp"

#include "api/failure.hpp"
#include "catalogue/failures.hpp"
#include "catalogue/handlers.hpp"

namespace tarnwick::catalogue {

namespace {

using api::FailureCase;

// Each entry pairs a failure with the circumstance that leads to it, so one failure may appear
// several times with different causes. The arrays have static storage duration and so outlive
// every call of routes().
constexpr FailureCase app_get_all_failures[] = {
    {api::failures::database_error,
     "the listing statement failed"},
};

// Equal to the array above but separate, so an edit for one route leaves the description of the
// other alone.
constexpr FailureCase app_list_failures[] = {
    {api::failures::database_error,
     "the listing statement failed"},
};

// A page takes two statements, one for the total and one for the rows. Both end in the same
// failure, hence a single entry naming both.
constexpr FailureCase app_page_failures[] = {
    {api::failures::database_error,
     "the count or list statement failed"},
};

// An unknown app is no failure here: the route describes it as an empty array, so only the
// statement itself can go wrong.
constexpr FailureCase app_details_failures[] = {
    {api::failures::database_error,
     "the statement failed"},
};

// The entries follow the steps of a creation: input, duplicate test, insert. The name counts after
// trimming, so " Maps " collides with the caller's live "Maps" on the same platform, while a
// deleted "Maps" does not. A database error here stands for the duplicate test alone; a failed
// insert has its own failure.
constexpr FailureCase app_create_failures[] = {
    {failures::name_and_platform_required,
     "name or platform missing, not a string, or empty after trimming"},
    {api::failures::database_error,
     "the duplicate test failed"},
    {failures::app_exists,
     "the caller has a live app with the same trimmed name and platform"},
    {failures::app_create_failed,
     "the insert failed"},
};

// app_update_failed is listed twice because two unrelated causes share it: an over-long
// externalAppId, where 64 characters still pass and 65 do not, and a failed update or commit.
// Versions carry the app's name too, which is why a rename has a failure of its own.
constexpr FailureCase app_update_failures[] = {
    {failures::id_missing,
     "id absent or not an integer"},
    {api::failures::database_error,
     "the transaction could not begin"},
    {failures::app_update_failed,
     "`externalAppId` is longer than 64 characters (refused before any statement)"},
    {failures::app_update_failed,
     "the update statement or the commit failed"},
    {failures::app_missing,
     "no live app with that id"},
    {failures::version_sync_failed,
     "renaming the app's versions failed"},
};

// A failed statement is reported as app_delete_failed rather than as the general database error
// the listings use. An app already marked deleted is no longer live, so deleting it again falls
// under app_missing.
constexpr FailureCase app_delete_failures[] = {
    {failures::app_missing,
     "no live app with that id"},
    {failures::app_delete_failed,
     "the soft-delete statement failed"},
};

constexpr FailureCase categories_failures[] = {
    {api::failures::database_error,
     "the statement failed"},
};

// An absent appId has no failure of its own; it ends as an app that was not found. The general
// database error covers the lookup only, and a failed insert is version_create_failed.
constexpr FailureCase app_info_create_failures[] = {
    {api::failures::database_error,
     "the app lookup failed"},
    {failures::app_missing,
     "no live app with that appId (also when appId is absent)"},
    {failures::version_create_failed,
     "the version insert failed"},
};

}  // namespace

// Builds a fresh vector on each call. The handler is a template argument of route, so a row whose
// handler is renamed or removed stops compiling instead of failing at run time.
std::vector<api::Route> routes() {
  using api::route;
  using http::bhttp::verb;
  // Designated initialisers must follow the declaration order of the members, so a new row has to
  // keep tag, summary, description, failures, request_schema, then data or data_schema. Members
  // left out take their defaults, as description does for the create and update rows. The rows
  // that read a body name its schema in request_schema. The verb is spelled delete_ because delete
  // is a C++ keyword.
  return {
      route<&app_get_all>(verb::get, "/admin/app/get-all",
         {
          .tag = "catalogue",
          .summary = "All apps the caller may see, newest first",
          .description = "Anonymous callers see the status-1 apps of every owner; the administrator sees all apps; other "
              "users see the status-1 apps of the administrator and their own. A query string is ignored. A "
              "bearer token that is sent must be valid.",
          .failures = app_get_all_failures,
          .data = R"json({
            "type": "array",
            "items": {
              "$ref": "#/components/schemas/App"
            }
          })json",
         }),
      route<&app_list>(verb::get, "/admin/app/list",
         {
          .tag = "catalogue",
          .summary = "Apps the caller may see, optionally narrowed, newest first",
          .description = "Anonymous callers see the status-1 apps of the administrator; signed-in callers the apps of the "
              "administrator and their own, of any status. A bearer token that is sent must be valid.",
          .failures = app_list_failures,
          .data = R"json({
            "type": "array",
            "items": {
              "$ref": "#/components/schemas/App"
            }
          })json",
         }),
      route<&app_page>(verb::get, "/admin/app/page",
         {
          .tag = "catalogue",
          .summary = "One page of apps, filtered, in identifier order",
          .description = "Visibility as for the list route. A bearer token that is sent must be valid.",
          .failures = app_page_failures,
          .data_schema = "AppPage",
         }),
      route<&app_details>(verb::get, "/admin/app/get-app-details",
         {
          .tag = "catalogue",
          .summary = "All live versions of an app with their sections and screens",
          .description = "Newest version first; an unknown app gives an empty array. No caller is identified (an invalid "
              "bearer token does not matter).",
          .failures = app_details_failures,
          .data = R"json({
            "type": "array",
            "items": {
              "$ref": "#/components/schemas/Version"
            }
          })json",
         }),
      route<&app_create>(verb::post, "/admin/app/create",
         {
          .tag = "catalogue",
          .summary = "Create an app",
          .failures = app_create_failures,
          .request_schema = "AppCreateRequest",
          .data = R"json({
            "type": "integer",
            "format": "int64",
            "description": "The new app's identifier."
          })json",
         }),
      route<&app_update>(verb::put, "/admin/app/update",
         {
          .tag = "catalogue",
          .summary = "Change an app",
          .failures = app_update_failures,
          .request_schema = "AppUpdateRequest",
          .data_schema = "True",
         }),
      route<&app_delete>(verb::delete_, "/admin/app/delete",
         {
          .tag = "catalogue",
          .summary = "Delete an app",
          .description = "Marks the app deleted; its versions, sections, screens and favourites stay. The query string is "
              "read before the caller is identified.",
          .failures = app_delete_failures,
          .data_schema = "True",
         }),
      route<&categories>(verb::get, "/admin/app-category/list-all",
         {
          .tag = "catalogue",
          .summary = "All live app categories in display order",
          .description = "Ordered by order number, then id; hidden categories included. No caller is identified; a query "
              "string is ignored.",
          .failures = categories_failures,
          .data = R"json({
            "type": "array",
            "items": {
              "$ref": "#/components/schemas/Category"
            }
          })json",
         }),
      route<&app_info_create>(verb::post, "/admin/app-info/create",
         {
          .tag = "catalogue",
          .summary = "Create a version of an app",
          .failures = app_info_create_failures,
          .request_schema = "AppInfoCreateRequest",
          .data = R"json({
            "type": "integer",
            "format": "int64",
            "description": "The new version's identifier."
          })json",
         }),
  };
}

// Holds the schemas that rows above refer to by name; the key "AppPage" has to match the
// data_schema of the page route exactly. References such as App inside it are resolved in the
// finished document, not here.
std::span<const api::NamedSchema> schemas() {
  // Static because the returned span only points at the array; an ordinary local would be gone
  // once the function returns.
  static constexpr api::NamedSchema list[] = {
      {"AppPage", R"json({
          "type": "object",
          "description": "One page of apps, in identifier order.",
          "properties": {
            "list": {
              "type": "array",
              "items": {
                "$ref": "#/components/schemas/App"
              },
              "description": "The items of the requested page."
            },
            "total": {
              "type": "integer",
              "format": "int64",
              "minimum": 0,
              "description": "The number of matches without paging."
            }
          },
          "required": [
            "list",
            "total"
          ],
          "additionalProperties": false
        })json"},
  };
  return list;
}

}  // namespace tarnwick::catalogue
