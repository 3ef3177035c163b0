// Compile-check declarations (see ../README.md): the Foundation surface the adapter uses.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <stddef.h>
#include <stdint.h>

// A signed char keeps only the low byte: an int of 256 stored in a BOOL becomes NO, so compare
// instead of converting.
typedef signed char BOOL;
#define YES ((BOOL)1)
#define NO ((BOOL)0)
// nullptr is a C++ keyword, so code that uses nil through this header must be Objective-C++.
#define nil nullptr
typedef long NSInteger;
typedef unsigned long NSUInteger;
typedef double NSTimeInterval;

#define NS_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define NS_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")

// From here to the matching end, a plain object pointer counts as nonnull, so only those that may
// be nil are marked.
NS_ASSUME_NONNULL_BEGIN

@class NSString, NSDictionary, NSError, NSData;

@protocol NSObject
@end

__attribute__((objc_root_class))
@interface NSObject<NSObject>
+ (instancetype)alloc;
+ (instancetype)new;
- (instancetype)init;
- (id)copy;
- (oneway void)release;
- (BOOL)isKindOfClass:(Class)aClass;
+ (Class)class;
- (Class)class;
@end

@interface NSObject (NSKeyValueObserving)
- (void)observeValueForKeyPath:(nullable NSString*)keyPath
                      ofObject:(nullable id)object
                        change:(nullable NSDictionary*)change
                       context:(nullable void*)context;
@end

typedef NSUInteger NSKeyValueObservingOptions;
// One bit of a mask. Being static const, it needs no framework symbol at link time.
static const NSKeyValueObservingOptions NSKeyValueObservingOptionNew = 0x01;

// Removal must name the same observer, key path and context as the registration. The context also
// lets a handler tell its own observation from one of a superclass.
@interface NSObject (NSKeyValueObserverRegistration)
- (void)addObserver:(NSObject*)observer
         forKeyPath:(NSString*)keyPath
            options:(NSKeyValueObservingOptions)options
            context:(nullable void*)context;
- (void)removeObserver:(NSObject*)observer
            forKeyPath:(NSString*)keyPath
               context:(nullable void*)context;
@end

@interface NSString : NSObject
@property(readonly) NSUInteger length;
// The bytes belong to the string object and must be copied to outlive it. A reader that stops at
// the first NUL loses the rest of a text that contains one.
@property(nullable, readonly) const char* UTF8String;
+ (nullable instancetype)stringWithUTF8String:(const char*)nullTerminatedCString;
@end

@interface NSData : NSObject
@property(readonly) NSUInteger length;
// Not NUL-terminated: read exactly length bytes, and only while the object lives.
@property(readonly) const void* bytes;
+ (instancetype)dataWithBytes:(nullable const void*)bytes length:(NSUInteger)length;
@end

@interface NSNumber : NSObject
@property(readonly) double doubleValue;
@property(readonly) long long longLongValue;
// Needed for values above the signed 64-bit range: 18446744073709551615 read through longLongValue
// would come out as -1.
@property(readonly) unsigned long long unsignedLongLongValue;
// The type encoding tells a floating-point number ("d") from an integer ("q"). It cannot single
// out a boolean, whose encoding a plain char shares; comparing CFGetTypeID with CFBooleanGetTypeID
// does.
@property(readonly) const char* objCType;
@end

@interface NSDate : NSObject
@property(readonly) NSTimeInterval timeIntervalSince1970;
@end

@interface NSArray<ObjectType> : NSObject
@property(readonly) NSUInteger count;
- (ObjectType)objectAtIndex:(NSUInteger)index;
+ (instancetype)arrayWithObject:(ObjectType)anObject;
@end

@interface NSMutableArray<ObjectType> : NSArray <ObjectType>
+ (instancetype)array;
- (void)addObject:(ObjectType)anObject;
@end

@interface NSDictionary<KeyType, ObjectType> : NSObject
@property(readonly) NSUInteger count;
- (void)enumerateKeysAndObjectsUsingBlock:(void (^)(KeyType key, ObjectType obj, BOOL* stop))block;
// The block ends the enumeration early by setting *stop to YES; the order of the keys is not
// defined.
@end

@interface NSError : NSObject
@property(readonly, copy) NSString* localizedDescription;
@end

typedef NSString* NSNotificationName;

@interface NSNotification : NSObject
@property(readonly, copy) NSNotificationName name;
@end

@interface NSOperationQueue : NSObject
@end

@interface NSNotificationCenter : NSObject
@property(class, readonly, strong) NSNotificationCenter* defaultCenter;
- (id)addObserverForName:(nullable NSNotificationName)name
                  object:(nullable id)obj
                   queue:(nullable NSOperationQueue*)queue
              usingBlock:(void (^)(NSNotification* notification))block;
- (void)removeObserver:(id)observer;
// For a block observer, the object to remove is the one addObserverForName returned. With a nil
// queue the block runs on the thread that posts.
@end

typedef struct {
  // Compared from major to patch: on 13.2.0 a request for {13, 1, 5} is met, one for {13, 3, 0} is
  // not.
  NSInteger majorVersion;
  NSInteger minorVersion;
  NSInteger patchVersion;
} NSOperatingSystemVersion;

@interface NSProcessInfo : NSObject
@property(class, readonly, strong) NSProcessInfo* processInfo;
- (BOOL)isOperatingSystemAtLeastVersion:(NSOperatingSystemVersion)version;
@end

typedef NSUInteger NSPropertyListReadOptions;
typedef NSUInteger NSPropertyListFormat;
static const NSPropertyListReadOptions NSPropertyListImmutable = 0;

// The result is nil when the data does not parse. Otherwise its root may be of any property-list
// class, so check for a dictionary before using it as one.
@interface NSPropertyListSerialization : NSObject
+ (nullable id)propertyListWithData:(NSData*)data
                            options:(NSPropertyListReadOptions)opt
                             format:(nullable NSPropertyListFormat*)format
                              error:(NSError* _Nullable* _Nullable)error;
@end

NS_ASSUME_NONNULL_END
