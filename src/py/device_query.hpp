// The skeleton of the read-only device methods: with the interpreter lock released, take
// the handle state lock (see lock_state), check that the handle is open and
// run one read of the adapter or of the handle state under that lock.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include "py/binding.hpp"
#include "py/device.hpp"
#include "py/handle.hpp"

namespace norvo::py {

// The Python names of the adapter's settings-persistence states, by value (0..7).
inline constexpr std::array<const char*, 8> kSettingsStatusNames = {
    "idle", "pending", "saved", "unchanged", "invalid", "flash_error", "verify_error", "stuck"};

namespace detail {
template <class R>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
  using type = T;
};
}  // namespace detail

// `read(HandleState&, const usb::NorvoDevice&)` returns a Result<T> of plain values and
// must not touch Python objects. Its DeviceError becomes a RuntimeError with the display
// text; the open check's error is passed on as it is. Call with the interpreter lock held.
template <class F>
auto query_open_device(PyObject* self, F&& read) {
  using R = std::invoke_result_t<F&, HandleState&, const usb::NorvoDevice&>;
  using T = typename detail::ResultValue<R>::type;
  std::shared_ptr<HandleShared> shared = record_of(self).shared;
  return without_gil([&]() -> PyResult<T> {
    auto lock = lock_state(*shared);
    if (!lock) return call_cut();
    auto device = ensure_open(shared->state);
    if (!device) return std::move(device).error();
    R value = read(shared->state, *device.value());
    if (!value) return runtime_error_from_device_error(value.error());
    return std::move(value).value();
  });
}

}  // namespace norvo::py
