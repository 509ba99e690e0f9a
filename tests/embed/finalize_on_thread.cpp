// An embedding program that finalizes the interpreter on a thread other than the initial
// one. The module is imported for the first time inside an atexit callback, so none of the
// module's own atexit hooks run, and a device is left in a reference cycle: the collector
// frees it during finalization, on the finalizing thread, whose close releases the
// interpreter lock and must get it back. Exits 0 once Py_FinalizeEx has returned.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <thread>

namespace {

constexpr const char* kSetup = R"(
import atexit

def open_during_exit():
    import gc
    import logging
    import sys
    assert "norvo_pythoncan_ext" not in sys.modules
    import norvo_pythoncan_ext
    import norvo_sim

    # The worker threads deliver records until finalization begins; none is delivered
    # after that, when a thread ended inside a delivery may hold one of logging's locks.
    logging.basicConfig()
    logging.getLogger("norvo_usb").setLevel(logging.DEBUG)
    adapter = norvo_sim.add_adapter()
    device = norvo_pythoncan_ext.NativeNorvoDevice(adapter.serial)
    device.set_bus_state(True)
    # Only the collector run by finalization frees the cycle.
    gc.disable()
    cycle = [device]
    cycle.append(cycle)
    print("device left in a cycle", flush=True)

atexit.register(open_during_exit)
)";

}  // namespace

int main() {
  Py_Initialize();
  if (PyRun_SimpleString(kSetup) != 0) return 1;
  PyEval_SaveThread();
  int status = -1;
  std::thread finalizer([&status] {
    PyGILState_Ensure();
    status = Py_FinalizeEx();
  });
  finalizer.join();
  if (status != 0) return 2;
  std::puts("finalized");
  return 0;
}
