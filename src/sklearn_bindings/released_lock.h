#pragma once
// The interpreter lock released around native work, and re-taken in a way a
// daemon thread survives while the interpreter shuts down.
#include <pybind11/pybind11.h>

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

namespace quelm::sklearn_bindings {

// Whether the interpreter has begun shutting down; safe without the lock.
inline bool InterpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Releases the interpreter lock for its scope, like py::gil_scoped_release,
// except on the way back while the interpreter is finalizing. Then the thread
// is a daemon thread that may run no more Python, and CPython before 3.14 ends
// it inside PyEval_RestoreThread with pthread_exit, whose forced unwinding
// cannot pass a destructor (std::terminate). This thread instead waits until
// the process exits, as newer CPython does with such threads itself; the
// objects its frames hold stay alive, so native threads still working on them
// are safe. `on_abandon`, when given, runs first (it must not throw).
class ReleasedLock {
public:
    ReleasedLock() : state_(PyEval_SaveThread()) {}
    explicit ReleasedLock(std::function<void()> on_abandon)
        : on_abandon_(std::move(on_abandon)), state_(PyEval_SaveThread()) {}
    ~ReleasedLock() {
        if (!InterpreterFinalizing()) {
            try {
                PyEval_RestoreThread(state_);
                return;
            } catch (...) {
                // Finalizing began while this thread waited for the lock, and
                // the interpreter's pthread_exit is unwinding it. The unwind
                // may neither leave a destructor nor end without a rethrow
                // (the C library aborts then), so the thread stays here.
                Abandon();
            }
        }
        Abandon();
    }
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

private:
    [[noreturn]] void Abandon() noexcept {
        if (on_abandon_) on_abandon_();
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }

    std::function<void()> on_abandon_;
    PyThreadState* state_;
};

}  // namespace quelm::sklearn_bindings
