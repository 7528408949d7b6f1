/*
 * Builds the rows of the content routes and the schemas of their answers. Each row ties a verb and
 * a path to a handler and to its documentation: a summary, the table of its failures, and the
 * schemas of its request and its answer. A failure table pairs a failure with the condition that
 * leads to it, so one failure can stand in it twice. Request schemas are named after the body
 * kinds in requests.hpp, and ScreenHitPage, FavoriteEntryPage and ScreenCreated are defined by
 * schemas() below. These links are plain strings, so a rename has to be made at both ends.
 */
#include "content/routes.hpp"

#include "api/failure.hpp"
#include "content/failures.hpp"
#include "content/handlers.hpp"

namespace tarnwick::content {

namespace {

using api::FailureCase;

// The rows do not follow the order of the checks: the length refusals come before any statement,
// yet stand after the version lookup. Where the fault lies decides the failure: an `appSectionId`
// of 65 characters on the root gives the root's failure, the same text on a child gives the
// child's. Both happen before the transaction opens, so there is nothing to roll back.
constexpr FailureCase section_create_failures[] = {
    {failures::app_info_id_missing,
     "appInfoId absent or not an integer"},
    {api::failures::database_error,
     "the version lookup or the transaction start failed"},
    {failures::version_missing,
     "no live version with that appInfoId"},
    {failures::root_section_create_failed,
     "the root's `appSectionId` or `parentAppSectionId` is longer than 64 characters (refused before "
     "any statement)"},
    {failures::root_section_create_failed,
     "the root section could not be stored (its name empty included) or the commit failed"},
    {failures::child_section_create_failed,
     "a child's `appSectionId` or `parentAppSectionId` is longer than 64 characters (refused before "
     "any statement)"},
    {failures::child_section_create_failed,
     "a descendant section could not be stored (its name empty included); nothing of the request is "
     "kept"},
};

// Unlike a delete, an update of an unknown or deleted id is a failure, since there is no row to
// take the new values. A text that is too long and a failed statement share one failure, so the
// client cannot tell them apart by it.
constexpr FailureCase section_update_failures[] = {
    {failures::id_missing,
     "id absent or not an integer"},
    {failures::section_update_failed,
     "`appSectionId` or `parentAppSectionId` is longer than 64 characters (refused before any "
     "statement)"},
    {failures::section_update_failed,
     "the update statement failed"},
    {failures::section_missing,
     "no live section with that id"},
};

// An id that matches no live row is not listed, because delete_by_id answers it as a success. A
// missing or malformed id is not listed either: the query reader turns it away before the handler
// runs.
constexpr FailureCase section_delete_failures[] = {
    {failures::delete_failed,
     "the soft-delete statement failed"},
};

// The total and the page come from separate statements, and a failure of either gives the same
// answer.
constexpr FailureCase favorite_sections_failures[] = {
    {api::failures::database_error,
     "the count or page statement failed"},
};

// A removal has its own failure, so a client can tell which direction of the toggle went wrong.
// Inserting a new favourite and reviving an earlier one share a failure, so the answer does not
// show which of the two was tried.
constexpr FailureCase favorite_app_failures[] = {
    {failures::app_id_missing,
     "appId absent or not an integer"},
    {failures::unfavorite_failed,
     "removing the favourite failed"},
    {api::failures::database_error,
     "the favourite lookup failed"},
    {failures::favorite_failed,
     "inserting or reviving the favourite failed"},
};

// This differs from the app favourite's table in its first row alone, the key that has to be
// present. A change to how either toggle fails has to be checked against both tables.
constexpr FailureCase favorite_section_failures[] = {
    {failures::app_section_id_missing,
     "appSectionId absent or not an integer"},
    {failures::unfavorite_failed,
     "removing the favourite failed"},
    {api::failures::database_error,
     "the favourite lookup failed"},
    {failures::favorite_failed,
     "inserting or reviving the favourite failed"},
};

// A category id that names no live category is missing here because screen_page answers it with an
// empty page. Each row also covers a result that arrives but cannot be read: a count that does not
// come back as exactly one row is a database error, and an unreadable category name is a failed
// category lookup.
constexpr FailureCase screen_page_failures[] = {
    {failures::category_read_failed,
     "the category lookup failed"},
    {api::failures::database_error,
     "the count or page statement failed"},
};

// The timestamp's length is checked before the section lookup, so a `videoTimestamp` of 65
// characters sent with an unknown section gives screen_create_failed and not section_missing.
// Making room for the new screen is a step of its own with its own failure, apart from the insert
// and the commit.
constexpr FailureCase screen_create_failures[] = {
    {failures::app_section_id_missing,
     "appSectionId absent or not an integer"},
    {api::failures::database_error,
     "the section lookup or the transaction start failed"},
    {failures::section_missing,
     "no live section with that appSectionId"},
    {failures::screen_shift_failed,
     "moving the later screens failed"},
    {failures::screen_create_failed,
     "`videoTimestamp` is longer than 64 characters (refused before any statement)"},
    {failures::screen_create_failed,
     "the insert or the commit failed"},
};

// A missing `id` has a failure of its own here, separate from the one a section update uses for
// the same key. As with sections, an id without a live screen is a failure.
constexpr FailureCase screen_update_failures[] = {
    {failures::screen_id_missing,
     "id absent or not an integer"},
    {failures::screen_update_failed,
     "`videoTimestamp` is longer than 64 characters (refused before any statement)"},
    {failures::screen_update_failed,
     "the update statement failed"},
    {failures::screen_missing,
     "no live screen with that id"},
};

// This matches the section delete: both handlers answer an unknown id as a success, which leaves
// the failed statement as the one case to list.
constexpr FailureCase screen_delete_failures[] = {
    {failures::delete_failed,
     "the soft-delete statement failed"},
};

}  // namespace

// The screen search is the one handler here that takes `config`, for its cache of totals, so its
// row passes it on and the others do not.
std::vector<api::Route> routes(const ContentConfig& config) {
  using api::route;
  using http::bhttp::verb;
  // The handler is a template argument, so each row is bound to its function at compile time. The
  // failure tables have static storage and outlive this call, so a row may go on referring to
  // them. The delete rows name no request schema because their id comes in the query string. The
  // screen update describes its answer in place with `.data`, since it echoes the body and no
  // fixed set of keys would fit.
  return {
      route<&section_create>(verb::post, "/admin/app-section/create",
         {
          .tag = "content",
          .summary = "Create a section tree",
          .description = "Creates the root section and its `appSections` children, depth first, in one transaction; a "
              "node whose trimmed name already belongs to a live section of the version reuses that section. "
              "The answer's id is the root section's.",
          .failures = section_create_failures,
          .request_schema = "SectionCreateRequest",
          .data_schema = "IdObject",
         }),
      route<&section_update>(verb::put, "/admin/app-section/update",
         {
          .tag = "content",
          .summary = "Change a section",
          .failures = section_update_failures,
          .request_schema = "SectionUpdateRequest",
          .data_schema = "True",
         }),
      route<&section_delete>(verb::delete_, "/admin/app-section/delete",
         {
          .tag = "content",
          .summary = "Delete a section",
          .description = "Marks the section deleted (also when it does not exist or is already deleted); child sections, "
              "screens and favourites stay.",
          .failures = section_delete_failures,
          .data_schema = "True",
         }),
      route<&favorite_sections>(verb::get, "/admin/app-section/get-favorite",
         {
          .tag = "content",
          .summary = "One page of the caller's favourite sections",
          .description = "`total` counts favourites of live sections, also those of deleted versions, which `list` leaves "
              "out.",
          .failures = favorite_sections_failures,
          .data_schema = "FavoriteEntryPage",
         }),
      route<&favorite_app>(verb::post, "/admin/favorite/create-app-favorite",
         {
          .tag = "content",
          .summary = "Add or remove a favourite app",
          .failures = favorite_app_failures,
          .request_schema = "FavoriteAppRequest",
          .data_schema = "True",
         }),
      route<&favorite_section>(verb::post, "/admin/favorite-section/create",
         {
          .tag = "content",
          .summary = "Add or remove a favourite section",
          .failures = favorite_section_failures,
          .request_schema = "FavoriteSectionRequest",
          .data_schema = "True",
         }),
      route<&screen_page>(verb::get, "/admin/screen/page", config,
         {
          .tag = "content",
          .summary = "Search screens across the catalogue",
          .description = "Hits are live screens of live sections, versions and apps, whatever the app's status or owner, "
              "newest screen first. No caller is identified.",
          .failures = screen_page_failures,
          .data_schema = "ScreenHitPage",
         }),
      route<&screen_create>(verb::post, "/admin/screen/create",
         {
          .tag = "content",
          .summary = "Insert a screen into a section",
          .failures = screen_create_failures,
          .request_schema = "ScreenCreateRequest",
          .data_schema = "ScreenCreated",
         }),
      route<&screen_update>(verb::put, "/admin/screen/update",
         {
          .tag = "content",
          .summary = "Change a screen",
          .failures = screen_update_failures,
          .request_schema = "ScreenUpdateRequest",
          .data = R"json({
            "$ref": "#/components/schemas/JsonValue",
            "description": "The request body exactly as received."
          })json",
         }),
      route<&screen_delete>(verb::delete_, "/admin/screen/delete",
         {
          .tag = "content",
          .summary = "Delete a screen",
          .description = "Marks the screen deleted (also when it does not exist); other screens keep their positions.",
          .failures = screen_delete_failures,
          .data_schema = "True",
         }),
  };
}

// The objects defined here allow no additional properties, so a key added to one of these answers
// has to be added to its schema as well, or the answer no longer matches its own description. The
// pattern of `screenId` takes a version 4 UUID in lower case only: 36 characters, with the third
// group starting with 4 and the fourth with 8, 9, a or b.
std::span<const api::NamedSchema> schemas() {
  // The array has to be static: the function returns a view of it, which would dangle if the array
  // ended with the call.
  static constexpr api::NamedSchema list[] = {
      {"ScreenHit", R"json({
          "type": "object",
          "description": "One hit of the screen search: the screen and its app.",
          "properties": {
            "appRespVO": {
              "$ref": "#/components/schemas/App"
            },
            "screenRespVO": {
              "$ref": "#/components/schemas/Screen"
            }
          },
          "required": [
            "appRespVO",
            "screenRespVO"
          ],
          "additionalProperties": false
        })json"},
      {"ScreenHitPage", R"json({
          "type": "object",
          "description": "One page of screen search hits, newest screen first.",
          "properties": {
            "list": {
              "type": "array",
              "items": {
                "$ref": "#/components/schemas/ScreenHit"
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
      {"FavoriteEntryPage", R"json({
          "type": "object",
          "description": "One page of the caller's favourite sections, newest favourite first.",
          "properties": {
            "list": {
              "type": "array",
              "items": {
                "$ref": "#/components/schemas/FavoriteEntry"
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
      {"ScreenCreated", R"json({
          "type": "object",
          "properties": {
            "appSectionId": {
              "$ref": "#/components/schemas/Id"
            },
            "id": {
              "$ref": "#/components/schemas/Id"
            },
            "orders": {
              "type": "integer",
              "format": "int32",
              "description": "The stored position (the sent value reduced to 32 bits)."
            },
            "screenId": {
              "type": "string",
              "pattern": "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"
            }
          },
          "required": [
            "appSectionId",
            "id",
            "orders",
            "screenId"
          ],
          "additionalProperties": false
        })json"},
  };
  // The span takes its length from the array, so a schema added above is returned without a count
  // to keep in step.
  return list;
}

}  // namespace tarnwick::content
