// Compile-check declarations (see ../README.md): the Network framework's endpoint calls used
// for a flow's remote end on macOS 15 and later.
#pragma once

#include <Foundation/Foundation.h>

@protocol OS_nw_endpoint <NSObject>
@end
typedef NSObject<OS_nw_endpoint>* nw_endpoint_t;

typedef enum {
  nw_endpoint_type_invalid = 0,
  nw_endpoint_type_address = 1,
  nw_endpoint_type_host = 2,
  nw_endpoint_type_bonjour_service = 3,
  nw_endpoint_type_url = 4,
} nw_endpoint_type_t;

#ifdef __cplusplus
extern "C" {
#endif
nw_endpoint_type_t nw_endpoint_get_type(nw_endpoint_t endpoint);
const char* nw_endpoint_get_hostname(nw_endpoint_t endpoint);
char* nw_endpoint_copy_address_string(nw_endpoint_t endpoint);
uint16_t nw_endpoint_get_port(nw_endpoint_t endpoint);
#ifdef __cplusplus
}
#endif
