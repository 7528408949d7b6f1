#pragma once
// The file endpoints: uploading a file into the storage directory with a
// record in infra_file, and deleting a recorded file of this service's
// storage configuration. Both require a signed-in caller.

#include <boost/asio/awaitable.hpp>

#include "host/http_types.hpp"

namespace tarnwick::storage {

// POST /infra/file/upload-url, multipart form with a "file" part and an
// optional "path" part; answers {"id","url"}.
boost::asio::awaitable<http::Response> upload_url(http::RequestContext& ctx);

// DELETE /infra/file/delete?id=…; answers true.
boost::asio::awaitable<http::Response> delete_file(http::RequestContext& ctx);

}  // namespace tarnwick::storage
