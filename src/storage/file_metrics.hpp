#pragma once
// The file counters on the ops listener's /metrics: uploads stored, and the
// answers and bytes of the file service under /files.

#include "host/metrics.hpp"

namespace tarnwick::storage {

inline metrics::Counter uploads;                  // files stored
inline metrics::Counter uploaded_bytes;           // their bytes
inline metrics::CountersByNumber file_answers;    // answers under /files, by status
inline metrics::Counter file_sent_bytes;          // bytes of stored files sent

// Adds them to the exposition; at start-up.
void register_file_metrics();

}  // namespace tarnwick::storage
