// Compile-check declarations (see ../README.md): the audit-token call the adapter uses.
#pragma once

#include <sys/types.h>

typedef struct {
  unsigned int val[8];
} audit_token_t;

#ifdef __cplusplus
extern "C" {
#endif
pid_t audit_token_to_pid(audit_token_t atoken);
#ifdef __cplusplus
}
#endif
