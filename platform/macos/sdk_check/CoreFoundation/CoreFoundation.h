// Compile-check declarations (see ../README.md): the CoreFoundation calls the adapter uses.
#pragma once

typedef const void* CFTypeRef;
typedef unsigned long CFTypeID;

#ifdef __cplusplus
extern "C" {
#endif
CFTypeID CFGetTypeID(CFTypeRef cf);
CFTypeID CFBooleanGetTypeID(void);
#ifdef __cplusplus
}
#endif
