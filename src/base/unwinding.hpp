#pragma once

// The number of exceptions this thread is unwinding, the same figure as
// std::uncaught_exceptions(), read without a call into the runtime library.
//
// Every lock guard asks this twice (when made and when released), so the
// library call and its thread-local lookup showed up on every page access.
// The C++ runtimes built on the Itanium exception ABI keep the count in a
// per-thread record whose layout that ABI fixes; its address never changes
// for the life of the thread, so it is looked up once per thread and the
// count is then a plain load.

#include <exception>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace tarvek {

inline int uncaught_exception_count() noexcept {
#if defined(__GLIBCXX__)
    // The ABI's per-thread exception record: the stack of caught exceptions
    // and the number of exceptions thrown but not yet caught.
    struct ExceptionGlobals {
        void* caught_exceptions;
        unsigned int uncaught_exceptions;
    };
    static thread_local const ExceptionGlobals* globals = nullptr;
    if (globals == nullptr) [[unlikely]] {
        globals = reinterpret_cast<const ExceptionGlobals*>(abi::__cxa_get_globals());
    }
    return static_cast<int>(globals->uncaught_exceptions);
#else
    return std::uncaught_exceptions();
#endif
}

}  // namespace tarvek
