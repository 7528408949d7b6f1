/*
 * Joins the lists that the features keep for themselves into three flat vectors, one per function.
 * Each call builds its vector afresh and keeps no state. The order of a result is the order of the
 * features in the braced list.
 */
#include "route_table.hpp"

#include "auth/requests.hpp"
#include "auth/routes.hpp"
#include "catalogue/requests.hpp"
#include "catalogue/routes.hpp"
#include "content/requests.hpp"
#include "content/routes.hpp"
#include "storage/routes.hpp"

namespace tarnwick {

std::vector<api::Route> route_table(const FeatureConfigs& configs) {
  // Each feature's rows in its own routes.cpp, in registration order; the
  // stored files' mount is the storage feature's last row.
  std::vector<api::Route> table;
  // The braced list needs one element type, so a feature added here must return the same type as
  // the others.
  for (auto rows : {auth::routes(configs.sessions), catalogue::routes(), content::routes(configs.content),
                    storage::routes(configs.storage)})
    table.insert(table.end(), rows.begin(), rows.end());
  return table;
}

std::vector<api::NamedSchema> openapi_schemas() {
  std::vector<api::NamedSchema> schemas;
  for (auto named : {auth::schemas(), catalogue::schemas(), content::schemas(), storage::schemas()})
    schemas.insert(schemas.end(), named.begin(), named.end());
  return schemas;
}

std::vector<api::BodyKind> openapi_bodies() {
  std::vector<api::BodyKind> bodies;
  // Spans give the list one element type whatever the length of each collection.
  for (std::span<const api::BodyKind> kinds :
       {std::span<const api::BodyKind>(auth::request_bodies), std::span<const api::BodyKind>(catalogue::request_bodies),
        std::span<const api::BodyKind>(content::request_bodies)})
    bodies.insert(bodies.end(), kinds.begin(), kinds.end());
  return bodies;
}

}  // namespace tarnwick
