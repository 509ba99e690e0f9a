#include "py/interrupt.hpp"

namespace norvo::py {

CallInterrupt::CallInterrupt(const HandleStatus* status, Locks locks)
    : status_(status), scope_(CallScope::current()), locks_(locks) {}

std::function<bool()> CallInterrupt::signals() {
  return [this] { return ask(false); };
}

std::function<bool()> CallInterrupt::signals_or_close() {
  return [this] { return ask(true); };
}

bool CallInterrupt::ask(bool watch_close) {
  if (by_signal()) return true;
  if (watch_close && (closed_ || (status_ != nullptr && status_->closed.load()))) {
    closed_ = true;
    return true;
  }
  return check_signals();
}

bool CallInterrupt::check_signals() {
  return scope_ != nullptr && scope_->check_signals(locks_ == Locks::Held);
}

}  // namespace norvo::py
