#import <AppKit/AppKit.h>

#include "platform/macos/app/menu_bar_app.h"

#include <memory>
#include <string>
#include <vector>

#include "companion/companion_verbs.h"
#include "companion/ctl_time.h"
#include "platform/macos/app/login_item.h"
#include "platform/macos/command/mac_ctl.h"
#include "platform/macos/command/run_loop_wait.h"
#include "platform/macos/command/system_extension.h"
#include "presentation/command_chain.h"
#include "presentation/face_model.h"

namespace {

using tey::CommandRun;
using tey::FaceModel;
using tey::Query;

NSString* ns(const std::string& text) {
  NSString* string = [NSString stringWithUTF8String:text.c_str()];
  return string ? string : @"";
}

std::string str(NSString* text) { return text ? std::string(text.UTF8String) : std::string(); }

tey::WallTime now() { return tey::RealTimeSource().now(); }

// The command itself, in this process: its results are the window's, worded here. Never on the
// main thread: the command waits for the frameworks, which answer there.
CommandRun runWords(const std::vector<std::string>& words) {
  @autoreleasepool {
    return tey::runCommand(tey::macCtlPlatform(), words);
  }
}

}  // namespace

// The app's one object: the status item, its menu, the window, and the model they draw.
@interface TeyAppDelegate : NSObject <NSApplicationDelegate,
                                      NSMenuDelegate,
                                      NSTableViewDataSource,
                                      NSTableViewDelegate,
                                      NSSearchFieldDelegate,
                                      NSOpenSavePanelDelegate,
                                      NSMenuItemValidation>
@end

@implementation TeyAppDelegate {
  std::unique_ptr<FaceModel> _model;
  std::vector<tey::AppRow> _shown;
  NSStatusItem* _statusItem;
  NSWindow* _window;
  NSTextField* _banner;
  NSSearchField* _search;
  NSTextField* _searchNote;
  NSTableView* _table;
  NSPopUpButton* _length;
  NSTextField* _custom;
  NSButton* _locked;
  NSButton* _everyone;
  NSTextField* _message;
  NSTimer* _timer;
  NSCache<NSString*, NSImage*>* _icons;
  // Questions that change nothing (the list, the state) may run side by side.
  dispatch_queue_t _queries;
  // What changes the configuration runs one at a time, in the order asked for.
  std::unique_ptr<tey::CommandChain> _changes;
  tey::LoginItemPlan _login;
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  (void)notification;
  _model = std::make_unique<FaceModel>(tey::CommandPlatform::macos);
  _icons = [[NSCache alloc] init];
  _queries = dispatch_queue_create("com.pelmo.tey.queries", DISPATCH_QUEUE_CONCURRENT);
  _changes = std::make_unique<tey::CommandChain>(runWords, [](std::function<void()> answer) {
    dispatch_async(dispatch_get_main_queue(), ^{
      answer();
    });
  });
  _statusItem = [NSStatusBar.systemStatusBar statusItemWithLength:NSVariableStatusItemLength];
  _statusItem.button.title = @"Tey";
  _statusItem.button.toolTip = @"Tey Filter";
  _statusItem.button.accessibilityLabel = @"Tey Filter";
  NSMenu* menu = [[NSMenu alloc] initWithTitle:@"Tey Filter"];
  menu.delegate = self;
  _statusItem.menu = menu;
  [self buildWindow];
  // The applications come from the installed verb, as the command lists them.
  [self refresh:Query::installed];
  [self refresh:Query::state];
  [self refresh:Query::blocks];
  // The menu bar's time left moves by the minute; the system may gather the wake-ups.
  _timer = [NSTimer scheduledTimerWithTimeInterval:60
                                            target:self
                                          selector:@selector(tick:)
                                          userInfo:nil
                                           repeats:YES];
  _timer.tolerance = 10;
  // Started at login it activates the extension where nobody runs install (a managed Mac).
  [self applyLoginItem];
  // Every launch asks for the extension: an upgraded app thus replaces the running one without
  // a click, and the answer (approval needed, or active) shows in the state.
  __weak TeyAppDelegate* weakSelf = self;
  tey::macos::activateExtensionAtLaunch(
      [weakSelf](const tey::Expected<void>&) { [weakSelf refresh:Query::state]; });
  // The first opening shows the window: a person has just asked for the app. The system's
  // start at login is nobody's asking.
  if (!tey::macos::launchedAtLogin()) [self showWindow:nil];
}

- (void)applyLoginItem {
  _login = tey::macos::loginItemPlan();
  if (auto problem = tey::macos::applyLoginItem(_login)) [self say:*problem refused:NO];
}

- (void)toggleLoginItem:(NSMenuItem*)sender {
  (void)sender;
  tey::macos::chooseStartAtLogin(!_login.startAtLogin);
  [self applyLoginItem];
}

// A choice a profile makes is shown, not offered.
- (BOOL)validateMenuItem:(NSMenuItem*)item {
  if (item.action == @selector(toggleLoginItem:)) return _login.menuEnabled;
  return YES;
}

- (void)tick:(NSTimer*)timer {
  (void)timer;
  [self showStatus];
}

// A question, off the main thread; done runs on the main thread.
- (void)ask:(std::vector<std::string>)words done:(void (^)(const CommandRun&))done {
  dispatch_async(_queries, ^{
    const CommandRun answer = runWords(words);
    dispatch_async(dispatch_get_main_queue(), ^{
      done(answer);
    });
  });
}

// A change, after every change asked for before it (install waits for the system, unblock for
// a password); done runs on the main thread.
- (void)change:(std::vector<std::string>)words done:(void (^)(const CommandRun&))done {
  _changes->submit(std::move(words), [done](const CommandRun& answer) { done(answer); });
}

- (void)refresh:(Query)query {
  [self ask:FaceModel::wordsFor(query)
       done:^(const CommandRun& answer) {
         self->_model->take(query, answer);
         if (query == Query::installed) [self showSearch];
         [self showStatus];
       }];
}

- (void)act:(const FaceModel::Words&)words {
  if (!words.problem.empty()) {
    [self say:words.problem refused:YES];
    return;
  }
  [self say:"Asking the filter…" refused:NO];
  [self change:words.words
          done:^(const CommandRun& answer) {
            const auto outcome = FaceModel::outcomeOf(answer);
            [self say:outcome.message refused:!outcome.done];
            [self refresh:Query::blocks];
            [self refresh:Query::state];
          }];
}

// The answer in the window; a refusal with the window closed comes as an alert.
- (void)say:(const std::string&)text refused:(BOOL)refused {
  tey::macos::assertMainQueue();  // AppKit, and the model the verbs' answers went into
  _message.stringValue = ns(text);
  if (refused && !_window.visible) {
    NSAlert* alert = [[NSAlert alloc] init];
    alert.alertStyle = NSAlertStyleWarning;
    alert.messageText = @"Tey Filter";
    alert.informativeText = ns(text);
    [NSApp activateIgnoringOtherApps:YES];
    [alert runModal];
  }
}

- (void)showStatus {
  tey::macos::assertMainQueue();
  const auto rows = _model->blocks(now());
  const auto nearest = tey::nearestEnd(rows);
  _statusItem.button.title =
      rows.empty() ? @"Tey" : ns("Tey " + tey::timeLeftText(rows.front().until - now()));
  _statusItem.button.toolTip = nearest ? ns(*nearest) : @"Tey Filter: nothing blocked";
  const auto banner = _model->banner();
  _banner.stringValue = ns(banner);
  _banner.hidden = banner.empty();
}

// The menu is made when it opens, so its times are those of the moment.
- (void)menuNeedsUpdate:(NSMenu*)menu {
  [menu removeAllItems];
  const auto banner = _model->banner();
  if (!banner.empty()) {
    [menu addItemWithTitle:ns(banner) action:nil keyEquivalent:@""];
    [menu addItem:NSMenuItem.separatorItem];
  }
  const auto rows = _model->blocks(now());
  if (rows.empty())
    [menu addItemWithTitle:@"No application is blocked" action:nil keyEquivalent:@""];
  for (const auto& row : rows) {
    NSMenuItem* item = [menu
        addItemWithTitle:ns(row.name + ": " + row.leftText + " left (until " + row.endText + ")")
                  action:nil
           keyEquivalent:@""];
    NSMenu* actions = [[NSMenu alloc] initWithTitle:ns(row.name)];
    NSMenuItem* extend = [actions addItemWithTitle:@"Extend by 30 Minutes"
                                            action:@selector(extendBlock:)
                                     keyEquivalent:@""];
    extend.target = self;
    extend.representedObject = ns(row.id);
    NSMenuItem* unblock = [actions addItemWithTitle:@"Unblock…"
                                             action:@selector(unblock:)
                                      keyEquivalent:@""];
    unblock.target = self;
    unblock.representedObject = ns(row.id);
    item.submenu = actions;
  }
  [menu addItem:NSMenuItem.separatorItem];
  [menu addItemWithTitle:@"Block an App…" action:@selector(showWindow:) keyEquivalent:@"b"].target =
      self;
  [menu addItemWithTitle:@"Install the Filter" action:@selector(install:) keyEquivalent:@""]
      .target = self;
  [menu addItemWithTitle:@"Uninstall the Filter" action:@selector(uninstall:) keyEquivalent:@""]
      .target = self;
  NSMenuItem* login = [menu addItemWithTitle:ns(_login.menuTitle)
                                      action:@selector(toggleLoginItem:)
                               keyEquivalent:@""];
  login.target = self;
  login.state = _login.startAtLogin ? NSControlStateValueOn : NSControlStateValueOff;
  [menu addItem:NSMenuItem.separatorItem];
  [menu addItemWithTitle:@"Quit Tey Filter" action:@selector(terminate:) keyEquivalent:@"q"];
  // What the filter says may have changed meanwhile: the next opening shows it.
  [self refresh:Query::blocks];
  [self refresh:Query::state];
}

- (void)extendBlock:(NSMenuItem*)sender {
  [self act:_model->extendWords(str(sender.representedObject), "30m", now())];
}

- (void)unblock:(NSMenuItem*)sender {
  [self act:FaceModel::unblockWords(str(sender.representedObject))];
}

- (void)install:(id)sender {
  (void)sender;
  [self act:FaceModel::Words{{"install"}, ""}];
}

- (void)uninstall:(id)sender {
  (void)sender;
  [self act:FaceModel::Words{{"uninstall"}, ""}];
}

- (void)showWindow:(id)sender {
  (void)sender;
  [NSApp activateIgnoringOtherApps:YES];
  [_window makeKeyAndOrderFront:nil];
  [_window makeFirstResponder:_search];
}

- (NSTextField*)label:(NSString*)text {
  NSTextField* label = [NSTextField wrappingLabelWithString:text];
  label.selectable = YES;
  return label;
}

- (void)buildWindow {
  _window =
      [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, 460, 520)
                                  styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                            NSWindowStyleMaskResizable
                                    backing:NSBackingStoreBuffered
                                      defer:YES];
  _window.title = @"Block an App";
  _window.releasedWhenClosed = NO;
  [_window center];

  _banner = [self label:@""];
  _banner.textColor = NSColor.systemOrangeColor;
  _banner.hidden = YES;
  _search = [[NSSearchField alloc] init];
  _search.placeholderString = @"Name or bundle ID";
  _search.delegate = self;
  _search.accessibilityLabel = @"Search applications";
  _searchNote = [self label:@""];
  _searchNote.hidden = YES;

  _table = [[NSTableView alloc] init];
  NSTableColumn* column = [[NSTableColumn alloc] initWithIdentifier:@"app"];
  column.title = @"Application";
  [_table addTableColumn:column];
  _table.headerView = nil;
  _table.rowHeight = 28;
  _table.allowsMultipleSelection = YES;
  _table.dataSource = self;
  _table.delegate = self;
  _table.accessibilityLabel = @"Installed applications";
  NSScrollView* scroll = [[NSScrollView alloc] init];
  scroll.documentView = _table;
  scroll.hasVerticalScroller = YES;
  [scroll.heightAnchor constraintGreaterThanOrEqualToConstant:220].active = YES;

  _length = [[NSPopUpButton alloc] init];
  for (const auto& preset : tey::blockPresets()) [_length addItemWithTitle:ns(preset.label)];
  [_length addItemWithTitle:@"Custom length or time…"];
  [_length selectItemAtIndex:2];
  _length.target = self;
  _length.action = @selector(lengthChosen:);
  _length.accessibilityLabel = @"Block for";
  _custom = [NSTextField textFieldWithString:@""];
  _custom.placeholderString = @"45m, 3h, 18:30";
  _custom.enabled = NO;
  _custom.accessibilityLabel = @"Custom length or time";
  NSButton* block = [NSButton buttonWithTitle:@"Block" target:self action:@selector(blockChosen:)];
  block.keyEquivalent = @"\r";
  NSButton* other = [NSButton buttonWithTitle:@"Choose Other App…"
                                       target:self
                                       action:@selector(chooseOtherApp:)];
  _locked = [NSButton checkboxWithTitle:@"Lock: no one can end it early" target:nil action:nil];
  _locked.accessibilityLabel = @"Lock the block";
  // Without it the block is the person's own; for everyone the system asks for an administrator.
  _everyone = [NSButton checkboxWithTitle:@"For everyone" target:nil action:nil];
  _everyone.accessibilityLabel = @"Block for every user of this Mac";
  NSStackView* lengthRow =
      [NSStackView stackViewWithViews:@[ _length, _custom, _locked, _everyone, block ]];
  _message = [self label:@""];

  NSStackView* stack = [NSStackView
      stackViewWithViews:@[ _banner, _search, _searchNote, scroll, lengthRow, other, _message ]];
  stack.orientation = NSUserInterfaceLayoutOrientationVertical;
  stack.alignment = NSLayoutAttributeLeading;
  stack.edgeInsets = NSEdgeInsetsMake(16, 16, 16, 16);
  [scroll.widthAnchor constraintEqualToAnchor:stack.widthAnchor constant:-32].active = YES;
  [_search.widthAnchor constraintEqualToAnchor:stack.widthAnchor constant:-32].active = YES;
  _window.contentView = stack;
}

- (void)showSearch {
  const auto found = _model->search(str(_search.stringValue));
  _shown = found.rows;
  _searchNote.hidden = !found.suggestions && !(found.rows.empty() && _search.stringValue.length);
  _searchNote.stringValue = found.suggestions ? @"No application matches; did you mean:"
                                              : @"No installed application matches.";
  [_table reloadData];
  if (!_shown.empty())
    [_table selectRowIndexes:[NSIndexSet indexSetWithIndex:0] byExtendingSelection:NO];
}

- (void)controlTextDidChange:(NSNotification*)notification {
  (void)notification;
  [self showSearch];
}

- (void)lengthChosen:(id)sender {
  (void)sender;
  _custom.enabled = _length.indexOfSelectedItem == _length.numberOfItems - 1;
  if (_custom.enabled) [_window makeFirstResponder:_custom];
}

- (void)blockChosen:(id)sender {
  (void)sender;
  std::vector<std::string> ids;
  NSIndexSet* selected = _table.selectedRowIndexes;
  for (NSUInteger row = selected.firstIndex; row != NSNotFound;
       row = [selected indexGreaterThanIndex:row]) {
    if (row < _shown.size()) ids.push_back(_shown[row].id);
  }
  const NSInteger choice = _length.indexOfSelectedItem;
  const auto& presets = tey::blockPresets();
  const std::string length = choice >= 0 && static_cast<std::size_t>(choice) < presets.size()
                                 ? presets[static_cast<std::size_t>(choice)].text
                                 : str(_custom.stringValue);
  [self act:_model->blockWords(ids, length, _locked.state == NSControlStateValueOn,
                               _everyone.state == NSControlStateValueOn)];
}

// Any application on the disk, where it is not in the usual folders.
- (void)chooseOtherApp:(id)sender {
  (void)sender;
  NSOpenPanel* panel = [NSOpenPanel openPanel];
  panel.delegate = self;
  panel.canChooseDirectories = NO;
  panel.treatsFilePackagesAsDirectories = NO;
  panel.directoryURL = [NSURL fileURLWithPath:@"/Applications"];
  panel.prompt = @"Choose";
  [panel
      beginSheetModalForWindow:_window
             completionHandler:^(NSModalResponse result) {
               if (result != NSModalResponseOK || !panel.URL) return;
               NSString* identifier = [NSBundle bundleWithURL:panel.URL].bundleIdentifier;
               if (!identifier) {
                 [self say:"That application has no bundle identifier to block it by." refused:YES];
                 return;
               }
               self->_search.stringValue = identifier;
               auto apps = self->_model->installed();
               apps.push_back({str(identifier),
                               str([NSFileManager.defaultManager displayNameAtPath:panel.URL.path]),
                               str(panel.URL.path)});
               self->_model->setApplications(std::move(apps));
               [self showSearch];
             }];
}

// Only applications can be chosen; folders stay open to look inside.
- (BOOL)panel:(id)sender shouldEnableURL:(NSURL*)url {
  (void)sender;
  NSNumber* directory = nil;
  [url getResourceValue:&directory forKey:NSURLIsDirectoryKey error:nil];
  return [url.pathExtension isEqualToString:@"app"] || directory.boolValue;
}

- (NSInteger)numberOfRowsInTableView:(NSTableView*)tableView {
  (void)tableView;
  return static_cast<NSInteger>(_shown.size());
}

- (NSView*)tableView:(NSTableView*)tableView
    viewForTableColumn:(NSTableColumn*)tableColumn
                   row:(NSInteger)row {
  (void)tableColumn;
  NSTableCellView* cell = [tableView makeViewWithIdentifier:@"app" owner:self];
  if (!cell) {
    cell = [[NSTableCellView alloc] init];
    cell.identifier = @"app";
    NSImageView* image = [[NSImageView alloc] init];
    NSTextField* text = [NSTextField labelWithString:@""];
    NSStackView* line = [NSStackView stackViewWithViews:@[ image, text ]];
    [image.widthAnchor constraintEqualToConstant:22].active = YES;
    [image.heightAnchor constraintEqualToConstant:22].active = YES;
    line.translatesAutoresizingMaskIntoConstraints = NO;
    [cell addSubview:line];
    [line.leadingAnchor constraintEqualToAnchor:cell.leadingAnchor constant:4].active = YES;
    [line.centerYAnchor constraintEqualToAnchor:cell.centerYAnchor].active = YES;
    cell.imageView = image;
    cell.textField = text;
  }
  if (row < 0 || static_cast<std::size_t>(row) >= _shown.size()) return cell;
  const auto& app = _shown[static_cast<std::size_t>(row)];
  cell.textField.stringValue = ns(app.name.empty() ? app.id : app.name);
  cell.toolTip = ns(app.id);
  // Icons are read when a row is drawn, and kept.
  NSString* path = ns(app.icon);
  NSImage* icon = [_icons objectForKey:path];
  if (!icon && path.length) {
    icon = [NSWorkspace.sharedWorkspace iconForFile:path];
    [_icons setObject:icon forKey:path];
  }
  cell.imageView.image = icon;
  return cell;
}

@end

namespace tey::macos {

int runMenuBarApp() {
  NSApplication* app = NSApplication.sharedApplication;
  // A menu-bar app: no Dock icon, as LSUIElement says for launches from the Finder too.
  app.activationPolicy = NSApplicationActivationPolicyAccessory;
  TeyAppDelegate* delegate = [[TeyAppDelegate alloc] init];
  app.delegate = delegate;
  [app run];
  return 0;
}

}  // namespace tey::macos
