/*
 * Keeps one flag per thread, set by the thread itself and never cleared.
 */
#include "usb/thread_role.hpp"

namespace norvo::usb {
namespace {

thread_local bool t_library_worker = false;

}  // namespace

void mark_library_worker() { t_library_worker = true; }
bool on_library_worker() { return t_library_worker; }

}  // namespace norvo::usb
