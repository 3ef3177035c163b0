// Compile-check declarations (see ../README.md): the dispatch call the process entry uses.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
__attribute__((noreturn)) void dispatch_main(void);
#ifdef __cplusplus
}
#endif
