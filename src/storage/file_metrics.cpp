/*
 * Publishes the storage feature's global counters under their metric names; the Service
 * constructor reaches it through register_metrics before building the pipeline.
 */
#include "storage/file_metrics.hpp"

namespace tarnwick::storage {

void register_file_metrics() {
  metrics::register_counter("tarnwick_uploads_total", "Files stored by uploads.", uploads);
  metrics::register_counter("tarnwick_uploaded_bytes_total", "Bytes of files stored by uploads.", uploaded_bytes);
  // One family holding a separate count per status, told apart by the label.
  metrics::register_counters("tarnwick_file_answers_total", "Answers under /files by status.", "status",
                             file_answers);
  metrics::register_counter("tarnwick_file_sent_bytes_total", "Bytes of stored files sent.", file_sent_bytes);
}

}  // namespace tarnwick::storage
