// POSIX: the thread's value is a static thread-local pointer, read with one
// load. A C++ thread_local with a destructor would keep the library loaded
// after dlclose; the thread's end is seen through a pthread key instead,
// deleted at unload.
#ifndef OTRACE_THREAD_NATIVE_H
#define OTRACE_THREAD_NATIVE_H

namespace otrace::platform {

extern __thread void* threadValue __attribute__((tls_model("initial-exec"), visibility("hidden")));

inline void* ThreadValue() noexcept { return threadValue; }

}  // namespace otrace::platform

#endif  // OTRACE_THREAD_NATIVE_H
