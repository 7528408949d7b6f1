#pragma once
// The file endpoints: uploading a file into the storage directory with a
// record in infra_file, deleting a recorded file of this service's storage
// configuration (both for a signed-in caller), and serving stored files
// read-only under "/files".

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/context.hpp"
#include "api/id_query.hpp"
#include "storage/multipart_body.hpp"
#include "storage/storage_config.hpp"

namespace tarnwick::storage {

// POST /infra/file/upload-url, multipart form with a "file" part and an
// optional "path" part; answers {"id","url"}.
api::Reply upload_url(const StorageConfig& config, api::Context& ctx, const MultipartBody& body, api::SignedIn caller);

// DELETE /infra/file/delete?id=…; answers true.
api::Reply delete_file(const StorageConfig& config, api::Context& ctx, const api::IdQuery& query, api::SignedIn caller);

// Mounted at "/files": any method but OPTIONS; `rest` is the raw path after
// "/files" (still percent-encoded; "" for "/files" itself).
boost::asio::awaitable<http::AnyResponse> serve_files(const StorageConfig& config, http::Exchange& exchange,
                                                 std::string_view rest);

}  // namespace tarnwick::storage
