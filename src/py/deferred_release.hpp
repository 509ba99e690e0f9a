// Releasing a NativeNorvoDevice whose last reference goes on one of the library's own
// threads (the garbage collector may run there while it holds the interpreter lock to hand
// over a log record). Closing joins the handle's workers, possibly that very thread, so the
// release is handed to a closer thread instead.
#pragma once

#include <memory>

namespace norvo::py {

struct NativeDeviceRecord;

// Queues the record for release on the closer thread ("norvo-closer"), started as needed.
void release_later(std::unique_ptr<NativeDeviceRecord> record);

// Waits, without the interpreter lock, until every queued release has finished and the
// closer thread has been joined. Run at interpreter exit; call with the lock held.
void finish_deferred_releases();

}  // namespace norvo::py
