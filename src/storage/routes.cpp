/*
 * Declares the storage module's HTTP surface: which handler answers which path, and the text and
 * JSON that describe each of them. Control passes through here when the route table is built; the
 * handlers it points to do the work on requests. routes() ties upload_url, delete_file and
 * serve_files to their paths with one shared StorageConfig and attaches the failure tables defined
 * above it. schemas() supplies the object definitions that the route descriptions refer to by
 * name. Those references are plain strings, so the compiler does not notice when one side is
 * renamed: "StoredFile" and "UploadForm" have to be spelt the same in both functions.
 */
#include "storage/routes.hpp"

#include "api/failure.hpp"
#include "storage/failures.hpp"
#include "storage/handlers.hpp"

namespace tarnwick::storage {

namespace {

using api::FailureCase;

// Pairs each failure of an upload with the condition that leads to it, from reading the form to
// inserting the record. The path rule is stricter than leaving the directory:
// normalize_relative_path refuses a ".." segment anywhere, so "a/../b.png" fails although it would
// resolve below the root. Taking a stored file back after a failed insert is what
// StagedFile::remove_placed is made for; it compares device and inode, so a file that another
// upload has since renamed over the same path stays. The array lives at namespace scope, so a view
// of it kept in a returned route does not dangle.
constexpr FailureCase upload_url_failures[] = {
    {failures::upload_unreadable,
     "the file part could not be read (for example the body limit was reached inside it)"},
    {failures::file_missing_in_form,
     "no file part"},
    {failures::path_invalid,
     "the path part leads outside the storage directory or is otherwise unusable"},
    {failures::upload_failed,
     "writing the file failed"},
    {failures::record_save_failed,
     "inserting the file record failed (the stored file is removed again)"},
};

// The order tells what a failed delete leaves behind. The stored file goes first and the record
// second, so stored_file_delete_failed means the record is still live, while record_delete_failed
// means the file is gone although its record could not be marked. Repeating the request after the
// latter is not stopped by the absent file, because remove_local_file counts a missing file, or a
// missing directory on the way to it, as deleted. The lookup failure is qualified with api:: since
// plain failures:: names this module's own set; file_missing is about the record, not about the
// file on disk.
constexpr FailureCase delete_file_failures[] = {
    {api::failures::database_error,
     "the record lookup failed"},
    {failures::file_missing,
     "no live file record with that id"},
    {failures::file_config_unreadable,
     "the record's config_id is unreadable"},
    {failures::file_path_unreadable,
     "the record's path is unreadable or NULL"},
    {failures::other_storage,
     "the record belongs to another storage configuration; nothing is changed"},
    {failures::stored_file_delete_failed,
     "removing the stored file failed; the record stays live"},
    {failures::record_delete_failed,
     "soft-deleting the record failed (the file is already gone)"},
};

}  // namespace

// Each handler is a template argument, not a run-time value, so the choice of function is fixed at
// compile time and a new endpoint needs its own entry here. The same config is handed to all three
// entries, which keeps uploading, deleting and serving on one storage directory; giving one of
// them another configuration would let files be stored where serve_files does not look. The using
// declarations stay inside the function so that the short names route and verb do not spread
// through the namespace.
std::vector<api::Route> routes(const StorageConfig& config) {
  using api::route;
  using http::bhttp::verb;
  // The designated initialisers must keep the order in which the members are declared; a member
  // left out, such as .request for the delete, takes its default. The raw strings end at the
  // sequence of closing parenthesis, json and quote, so quotes inside need no escaping, but a lost
  // comma in the JSON still compiles. Some facts are repeated as text and must change together:
  // nosniff and sandbox stand in answer_headers and again under 304, 412 and 416, and the upload
  // description quotes two failure messages. Its 104857600 bytes are 100 * 1024 * 1024, or 100
  // MiB; the number here describes the limit and does not set it.
  return {
      route<&upload_url>(verb::post, "/infra/file/upload-url", config,
         {
          .tag = "storage",
          .summary = "Upload a file",
          .description = "Stores the file below the storage directory, records it and answers its id and public URL. The "
              "whole body is limited to 104857600 bytes; reaching the limit while the form is read gives the "
              "envelope failures 读取上传文件失败 or 缺少 file.",
          .failures = upload_url_failures,
          .request = R"json({
            "schema": {
              "$ref": "#/components/schemas/UploadForm"
            },
            "encoding": {
              "file": {
                "contentType": "*/*"
              }
            }
          })json",
          .data_schema = "StoredFile",
         }),
      route<&delete_file>(verb::delete_, "/infra/file/delete", config,
         {
          .tag = "storage",
          .summary = "Delete an uploaded file",
          .description = "Removes the stored file and marks its record deleted, for records of this service's storage "
              "configuration only. A file already missing from the disk counts as removed.",
          .failures = delete_file_failures,
          .data_schema = "True",
         }),
      // Stored files, read-only, streamed by the file service itself.
      api::mount<&serve_files>("/files", config,
                               {
                                   .tag = "storage",
                                   .summary = "Stored files",
                                   .answer_headers = R"json({
            "X-Content-Type-Options": {
              "description": "Every answer of the file service.",
              "schema": {
                "const": "nosniff"
              }
            },
            "Content-Security-Policy": {
              "description": "Every answer of the file service: a stored file never runs as a page of this site.",
              "schema": {
                "const": "sandbox"
              }
            }
          })json",
                                   .paths = R"json({
            "/files/{path}": {
              "get": {
                "tags": [
                  "storage"
                ],
                "summary": "A stored file",
                "description": "Serves uploaded files read-only. A directory is answered by its index.html if present (a path without a trailing / is redirected to one with it), otherwise 404. Other methods than GET and HEAD answer 405 with `allow: GET,HEAD`.",
                "operationId": "stored_file",
                "security": [],
                "parameters": [
                  {
                    "name": "path",
                    "in": "path",
                    "required": true,
                    "description": "The file's path relative to the storage directory, percent-encoded; it may span several segments (a/b/c.png). Paths that would leave the storage directory answer 404.",
                    "schema": {
                      "type": "string"
                    }
                  },
                  {
                    "name": "Range",
                    "in": "header",
                    "required": false,
                    "description": "A byte range (GET only).",
                    "schema": {
                      "type": "string",
                      "examples": [
                        "bytes=0-99"
                      ]
                    }
                  },
                  {
                    "name": "If-Range",
                    "in": "header",
                    "required": false,
                    "description": "An HTTP date; the Range counts only while the file is unchanged since then.",
                    "schema": {
                      "type": "string"
                    }
                  },
                  {
                    "name": "If-Modified-Since",
                    "in": "header",
                    "required": false,
                    "description": "An HTTP date (ignored when If-None-Match is present).",
                    "schema": {
                      "type": "string"
                    }
                  },
                  {
                    "name": "If-Unmodified-Since",
                    "in": "header",
                    "required": false,
                    "description": "An HTTP date.",
                    "schema": {
                      "type": "string"
                    }
                  }
                ],
                "responses": {
                  "200": {
                    "description": "The whole file.",
                    "content": {
                      "*/*": {
                        "schema": {
                          "type": "string",
                          "contentMediaType": "application/octet-stream"
                        }
                      }
                    },
                    "headers": {
                      "Content-Type": {
                        "description": "Guessed from the file name's extension; application/octet-stream when unknown.",
                        "schema": {
                          "type": "string"
                        }
                      },
                      "Last-Modified": {
                        "description": "The file's modification time.",
                        "schema": {
                          "type": "string"
                        }
                      },
                      "Accept-Ranges": {
                        "schema": {
                          "const": "bytes"
                        }
                      },
                      "Content-Length": {
                        "schema": {
                          "type": "integer"
                        }
                      }
                    }
                  },
                  "206": {
                    "description": "The requested byte range.",
                    "content": {
                      "*/*": {
                        "schema": {
                          "type": "string",
                          "contentMediaType": "application/octet-stream"
                        }
                      }
                    },
                    "headers": {
                      "Content-Type": {
                        "description": "Guessed from the file name's extension; application/octet-stream when unknown.",
                        "schema": {
                          "type": "string"
                        }
                      },
                      "Last-Modified": {
                        "description": "The file's modification time.",
                        "schema": {
                          "type": "string"
                        }
                      },
                      "Accept-Ranges": {
                        "schema": {
                          "const": "bytes"
                        }
                      },
                      "Content-Range": {
                        "schema": {
                          "type": "string"
                        }
                      }
                    }
                  },
                  "304": {
                    "description": "Not modified since If-Modified-Since.",
                    "headers": {
                      "X-Content-Type-Options": {
                        "description": "Every answer of the file service.",
                        "schema": {
                          "const": "nosniff"
                        }
                      },
                      "Content-Security-Policy": {
                        "description": "Every answer of the file service: a stored file never runs as a page of this site.",
                        "schema": {
                          "const": "sandbox"
                        }
                      },
                      "Last-Modified": {
                        "description": "The file's modification time.",
                        "schema": {
                          "type": "string"
                        }
                      }
                    }
                  },
                  "308": {
                    "description": "A directory asked for without its trailing /.",
                    "headers": {
                      "Location": {
                        "schema": {
                          "type": "string"
                        }
                      }
                    }
                  },
                  "403": {
                    "$ref": "#/components/responses/Forbidden"
                  },
                  "404": {
                    "description": "No such file, or a path outside the storage directory. Empty body."
                  },
                  "412": {
                    "description": "Modified since If-Unmodified-Since.",
                    "headers": {
                      "X-Content-Type-Options": {
                        "description": "Every answer of the file service.",
                        "schema": {
                          "const": "nosniff"
                        }
                      },
                      "Content-Security-Policy": {
                        "description": "Every answer of the file service: a stored file never runs as a page of this site.",
                        "schema": {
                          "const": "sandbox"
                        }
                      },
                      "Last-Modified": {
                        "description": "The file's modification time.",
                        "schema": {
                          "type": "string"
                        }
                      }
                    }
                  },
                  "416": {
                    "description": "The range cannot be satisfied.",
                    "headers": {
                      "Content-Range": {
                        "schema": {
                          "type": "string",
                          "examples": [
                            "bytes */1234"
                          ]
                        }
                      },
                      "X-Content-Type-Options": {
                        "description": "Every answer of the file service.",
                        "schema": {
                          "const": "nosniff"
                        }
                      },
                      "Content-Security-Policy": {
                        "description": "Every answer of the file service: a stored file never runs as a page of this site.",
                        "schema": {
                          "const": "sandbox"
                        }
                      },
                      "Last-Modified": {
                        "description": "The file's modification time.",
                        "schema": {
                          "type": "string"
                        }
                      },
                      "Accept-Ranges": {
                        "schema": {
                          "const": "bytes"
                        }
                      }
                    }
                  }
                }
              }
            }
          })json",
                               }),
  };
}

// Answers a view, not a copy: the caller owns nothing and may keep the span for as long as the
// program runs. The name of each entry is the last part of a reference, so "UploadForm" is what
// "#/components/schemas/UploadForm" in the upload request points at, and "StoredFile" is what
// .data_schema names. The path rule described in UploadForm is easy to get wrong: with a file
// called a.png, the path "docs/" gives "docs/a.png", but "docs" gives "docsa.png", because the
// name is appended without a separator.
std::span<const api::NamedSchema> schemas() {
  // Being static constexpr, the table is built at compile time, so it needs no initialisation on
  // the first call and can be read from several threads. StoredFile forbids additional properties:
  // a field added to the upload's answer must be added here as well, or the answer no longer
  // matches its own schema. UploadForm has no such ban and requires just the file, so a form
  // without a path, or with further parts, still conforms.
  static constexpr api::NamedSchema list[] = {
      {"StoredFile", R"json({
          "type": "object",
          "properties": {
            "id": {
              "$ref": "#/components/schemas/Id"
            },
            "url": {
              "type": "string",
              "description": "The public URL: FILE_PUBLIC_BASE_URL, \"/\", the stored relative path (served by this service under /files/)."
            }
          },
          "required": [
            "id",
            "url"
          ],
          "additionalProperties": false
        })json"},
      {"UploadForm", R"json({
          "type": "object",
          "properties": {
            "file": {
              "type": "string",
              "contentMediaType": "application/octet-stream",
              "description": "The file; its part's file name and content type are recorded. With several file parts the last one counts."
            },
            "path": {
              "type": "string",
              "description": "Optional stored path relative to the storage directory; the file's base name is appended directly, so a directory must end with \"/\". Without it the path is the SHA-256 of the content plus the file name's extension."
            }
          },
          "required": [
            "file"
          ]
        })json"},
  };
  // The span takes its length from the array's type, here 2, so another schema added to the list
  // is included without a count to update. Returning a view is valid because the list is static;
  // without that keyword the span would point into a stack frame that has ended.
  return list;
}

}  // namespace tarnwick::storage
