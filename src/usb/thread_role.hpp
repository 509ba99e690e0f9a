// Marks the threads this library starts (receive workers, result readers, periodic
// senders). Such a thread may come to hold the interpreter lock (to hand over a log record)
// and so may end up releasing Python objects; whatever that release has to join must then
// not be the thread itself.
#pragma once

namespace norvo::usb {

// Defined out of line so that every module of a process sees the same flag.
void mark_library_worker();
bool on_library_worker();

}  // namespace norvo::usb
