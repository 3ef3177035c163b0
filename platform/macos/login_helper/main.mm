// The login-item helper of Tey Filter.app, for macOS before 13: SMLoginItemSetEnabled starts a
// helper inside the app's Contents/Library/LoginItems at login, never the app itself. It opens
// the app that carries it, saying that this is the login's start (so no window opens), and ends.
#import <AppKit/AppKit.h>

#include <cstdlib>

int main() {
  @autoreleasepool {
    // .../Tey Filter.app/Contents/Library/LoginItems/TeyFilterLoginHelper.app
    NSURL* app = NSBundle.mainBundle.bundleURL;
    for (int up = 0; up < 4; ++up) app = app.URLByDeletingLastPathComponent;
    NSWorkspaceOpenConfiguration* configuration = [NSWorkspaceOpenConfiguration configuration];
    configuration.activates = NO;
    // Arguments would make the app its command; the environment only says who started it.
    configuration.environment = @{@"TEY_LAUNCHED_AT_LOGIN" : @"1"};
    [NSWorkspace.sharedWorkspace
        openApplicationAtURL:app
               configuration:configuration
           completionHandler:^(NSRunningApplication* running, NSError* error) {
             (void)running;
             if (error != nil) NSLog(@"Tey Filter did not start at login: %@", error);
             std::exit(error == nil ? EXIT_SUCCESS : EXIT_FAILURE);
           }];
    // The answer comes on another queue; the main thread serves its own run loop meanwhile.
    [NSRunLoop.mainRunLoop run];
  }
  return EXIT_FAILURE;
}
