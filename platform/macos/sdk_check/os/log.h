// Compile-check declarations (see ../README.md): unified logging as the adapter uses it. The
// real os_log_with_type is a macro over a compiler builtin; here it is a plain call.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct os_log_s* os_log_t;
typedef uint8_t os_log_type_t;
#define OS_LOG_TYPE_DEFAULT ((os_log_type_t)0x00)
#define OS_LOG_TYPE_ERROR ((os_log_type_t)0x10)

#ifdef __cplusplus
extern "C" {
#endif
os_log_t os_log_create(const char* subsystem, const char* category);
bool os_log_type_enabled(os_log_t log, os_log_type_t type);
void tey_sdkcheck_os_log(os_log_t log, os_log_type_t type, const char* format, ...);
#ifdef __cplusplus
}
#endif

#define os_log_with_type(log, type, format, ...) \
  tey_sdkcheck_os_log(log, type, format, ##__VA_ARGS__)
