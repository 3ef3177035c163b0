// The system extension's filter-data provider: the platform's entry points, forwarded to the
// portable FilterDataProvider, which it owns.
#pragma once

#import <NetworkExtension/NetworkExtension.h>

NS_ASSUME_NONNULL_BEGIN

@interface TeyFilterDataProvider : NEFilterDataProvider
@end

NS_ASSUME_NONNULL_END
