// Clang thread-safety attributes; empty on other compilers.
#pragma once

#if defined(__clang__)
#define TEY_TSA(x) __attribute__((x))
#else
// Expands to nothing, so annotated code still builds where the attributes are unknown.
#define TEY_TSA(x)
#endif

#define TEY_CAPABILITY(x) TEY_TSA(capability(x))
#define TEY_SCOPED_CAPABILITY TEY_TSA(scoped_lockable)
#define TEY_GUARDED_BY(x) TEY_TSA(guarded_by(x))
// With no argument, on a method, the capability is the object itself.
#define TEY_ACQUIRE(...) TEY_TSA(acquire_capability(__VA_ARGS__))
#define TEY_RELEASE(...) TEY_TSA(release_capability(__VA_ARGS__))
#define TEY_EXCLUDES(...) TEY_TSA(locks_excluded(__VA_ARGS__))
#define TEY_REQUIRES(...) TEY_TSA(requires_capability(__VA_ARGS__))
