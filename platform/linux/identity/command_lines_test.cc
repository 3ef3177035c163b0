/*
 * Runs the text readers for wrapper scripts, interpreter command lines and /proc/<pid> text, plus
 * a parser of dpkg file lists, on literal input, so no process or real file is needed. Most
 * command line and script checks are tables of cases walked by a loop. Those loops use EXPECT and
 * stream a label, so one bad row is reported by name and the rest still run. The tests share no
 * state and may run in any order.
 */
#include "platform/linux/identity/command_lines.h"

#include <gtest/gtest.h>

#include "platform/linux/identity/desktop_entries.h"
#include "platform/linux/identity/package_database.h"

namespace tey {
namespace {

// A program counts only when its word can be worked out without running the script. In the
// chromium row APPNAME is stored first, LIBDIR then expands to /usr/lib/chromium, and the exec
// word joins both into /usr/lib/chromium/chromium. Reading stops at the space after that word, so
// the unset $CHROMIUM_FLAGS does no harm.
TEST(CommandLines, WrapperScriptsAndTheProgramsTheyBecome) {
  struct Case {
    std::string_view name;
    std::string_view script;
    // In order of first appearance; a program named again is not listed twice.
    std::vector<std::string> targets;
  };
  // Rows with an empty list show what makes a value unknown. In "set twice", P=/b follows a space
  // inside a longer line, which marks P as not plain, so exec $P yields nothing. In "set for one
  // command", the word env left after /a does the same.
  const Case cases[] = {
      {"links2's", "#!/bin/sh\nexec links2 -g \"$@\"\n", {"links2"}},
      {"chromium's, through variables",
       "#!/bin/sh\n# comment\nAPPNAME=chromium\nLIBDIR=/usr/lib/$APPNAME\n"
       "if [ -n \"$X\" ]; then\n    exec $LIBDIR/$APPNAME $CHROMIUM_FLAGS \"$@\"\nfi\n",
       {"/usr/lib/chromium/chromium"}},
      {"thunderbird's, braced and quoted",
       "#!/bin/bash\nMOZ_APP_NAME=thunderbird\nMOZ_LIBDIR=/usr/lib/${MOZ_APP_NAME}\n"
       "MOZ_APP_LAUNCHER=$(command -v \"$0\")\n"
       "    exec \"${MOZ_LIBDIR}\"/\"${MOZ_APP_NAME}\" \"${TB_ARGS[@]}\"\n"
       "LANG='' eval \"exec ${TB_ARGS_LINE}\"\n",
       {"/usr/lib/thunderbird/thunderbird"}},
      {"env shebang, exec options, continued lines",
       "#!/usr/bin/env bash\nexec -a name \\\n  '/opt/My App/bin' \"$@\"\n",
       {"/opt/My App/bin"}},
      {"every branch's exec",
       "#!/bin/sh\nif x; then\n exec /a\nelse\n exec /b\nfi\n",
       {"/a", "/b"}},
      {"a computed program", "#!/bin/sh\nP=$(which app)\nexec $P\n", {}},
      {"a variable set twice", "#!/bin/sh\nP=/a\n[ x ] && P=/b\nexec $P\n", {}},
      {"a variable set for one command", "#!/bin/sh\nP=/a env\nexec $P\n", {}},
      {"an unknown variable", "#!/bin/sh\nexec \"$HOME/bin/app\"\n", {}},
      {"a glob", "#!/bin/sh\nexec /opt/app-*/run\n", {}},
      {"a positional parameter", "#!/bin/sh\nexec \"$1\"\n", {}},
      {"no exec", "#!/bin/sh\n/usr/lib/app/app \"$@\"\n", {}},
      {"a python script", "#!/usr/bin/python3\nexec /usr/bin/x\n", {}},
      {"no shebang", "exec /usr/bin/x\n", {}},
      {"an unterminated quote", "#!/bin/sh\nexec '/usr/bin/x\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrapperExecTargets(c.script), c.targets) << c.name;
  }
}

// scriptOfCommandLine keeps only the script field of readCommandLineScript, so an empty result
// does not say why there is no script.
TEST(CommandLines, ScriptsThatInterpretersRun) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> script;
  };
  // A value option ending its word skips the next argument, as "-W" "ignore" does; in "-Wignore"
  // the rest of the word is the value. Scanning must stop at such a value: in "-Mfeature=say" the
  // e of "feature" would otherwise read as perl's -e. In "-ec" the shell's e is a plain flag and c
  // marks inline code. An unknown name such as gjs is read by the shell's rules, and "--" makes
  // even "-odd-name.js" the script.
  const Case cases[] = {
      {{"/usr/bin/python3", "/usr/bin/deluge-gtk"}, "/usr/bin/deluge-gtk"},
      {{"python3.11", "-u", "-W", "ignore", "-X", "dev", "app.py", "-v"}, "app.py"},
      {{"python3", "-Wignore", "-uB", "/opt/a.py"}, "/opt/a.py"},
      {{"python3", "-c", "print(1)"}, std::nullopt},
      {{"python3", "-m", "http.server"}, std::nullopt},
      {{"python3", "-uc", "x"}, std::nullopt},
      {{"python3", "-"}, std::nullopt},
      {{"python3"}, std::nullopt},
      {{"/bin/bash", "/usr/bin/josm"}, "/usr/bin/josm"},
      {{"bash", "-o", "errexit", "--norc", "run.sh"}, "run.sh"},
      {{"sh", "-ec", "exec x"}, std::nullopt},
      {{"perl", "-w", "-Ilib", "/usr/bin/app.pl"}, "/usr/bin/app.pl"},
      {{"perl", "-e", "1"}, std::nullopt},
      // -I takes the next argument when nothing follows it; the script comes after.
      {{"perl", "-I", "/home/u/lib", "/usr/bin/app.pl"}, "/usr/bin/app.pl"},
      {{"perl", "-Mfeature=say", "-l", "/usr/bin/app.pl"}, "/usr/bin/app.pl"},
      {{"perl", "-", "x"}, std::nullopt},
      {{"ruby", "-I", "lib", "-r", "x", "bin/app"}, "bin/app"},
      {{"node", "--require", "x", "--inspect", "/usr/share/app/main.js"}, "/usr/share/app/main.js"},
      {{"node", "--eval", "1"}, std::nullopt},
      {{"/usr/lib/jvm/java-17/bin/java", "-Xmx1g", "-cp", "a.jar", "-Dx=y", "-jar",
        "/usr/share/josm/josm.jar", "--x"},
       "/usr/share/josm/josm.jar"},
      {{"java", "-cp", "a.jar", "org.Main", "-jar", "b.jar"}, std::nullopt},
      {{"java", "-jar"}, std::nullopt},
      {{"gjs", "--", "-odd-name.js"}, "-odd-name.js"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.argv) line += a + " ";
    EXPECT_EQ(scriptOfCommandLine(c.argv), c.script) << line;
  }
}

// Without a script file the code is the caller's: on the command line or on standard input;
// an installed module (python -m) or a Java main class is not.
TEST(CommandLines, CodeGivenToAnInterpreter) {
  struct Case {
    std::vector<std::string> argv;
    bool givenCode;
  };
  // "python3" alone is settled by its argument count, while "python3 -u" runs through the whole
  // loop and is settled after it. A module name or a main class returns earlier with the flag
  // still false.
  const Case cases[] = {
      {{"python3", "-c", "print(1)"}, true},
      {{"python3", "-uc", "x"}, true},
      {{"python3", "-"}, true},
      {{"python3"}, true},
      {{"python3", "-u"}, true},
      {{"python3", "-m", "http.server"}, false},
      {{"python3", "/opt/a.py"}, false},
      {{"sh", "-ec", "exec x"}, true},
      {{"perl", "-e", "1"}, true},
      {{"node", "--eval", "1"}, true},
      {{"java", "-cp", "a.jar", "org.Main"}, false},
      {{"java", "-jar", "/opt/a.jar"}, false},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.argv) line += a + " ";
    EXPECT_EQ(readCommandLineScript(c.argv).givenCode, c.givenCode) << line;
  }
}

// Every form an interpreter's command line takes, in one table: versioned names, options that
// take a value, runner modules by -m or as a file, a module by name, a script found in PATH.
TEST(CommandLines, EveryInterpreterForm) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> script;
    // Rows are filled by position, so a new field belongs at the end. The defaults are checked
    // too: a row that stops at script also expects no runners, no module and both flags false.
    std::vector<std::string> runners = {};
    std::optional<std::string> module = std::nullopt;
    bool onPath = false;
    bool givenCode = false;
  };
  const std::string profiler = "/usr/lib/python3.11/cProfile.py";
  // A runner switches the option rules for the rest of the line: after "-m cProfile", "-o" takes
  // "out", and a second "-m app" names the module. Only a runner given as a file is listed in
  // runners. With "-S -e 1" onPath stays false, because it is copied only once a script is found.
  // "-m cProfile" alone is not given code, since a runner without a script runs nothing.
  const Case cases[] = {
      {{"/usr/bin/python3.11", "app.py"}, "app.py"},
      {{"/usr/bin/perl5.36.0", "-w", "app.pl"}, "app.pl"},
      {{"ruby3.1", "-I", "lib", "app.rb"}, "app.rb"},
      {{"nodejs", "-r", "x", "main.js"}, "main.js"},
      {{"dash", "-o", "errexit", "run.sh"}, "run.sh"},
      {{"bash", "-O", "extglob", "run.sh"}, "run.sh"},
      {{"python3", "-m", "cProfile", "app.py", "-v"}, "app.py"},
      {{"python3", "-mcProfile", "-o", "out", "-s", "time", "app.py"}, "app.py"},
      {{"python3", "-m", "profile", "app.py"}, "app.py"},
      {{"python3", "-m", "pdb", "-c", "continue", "app.py"}, "app.py"},
      {{"python3", "-m", "trace", "--count", "-C", "cover", "--ignore-dir", "/usr", "app.py"},
       "app.py"},
      {{"python3", "-m", "cProfile", "-m", "app"}, std::nullopt, {}, "app"},
      {{"python3", "-m", "trace", "--trace", "--module", "app"}, std::nullopt, {}, "app"},
      {{"python3", "-u", "-m", "http.server"}, std::nullopt, {}, "http.server"},
      {{"python3", profiler, "-o", "out", "app.py"}, "app.py", {profiler}},
      {{"python3", "/home/u/trace.py", "app.py"}, "app.py", {"/home/u/trace.py"}},
      // A file of another name is a script, whatever it is given after it.
      {{"python3", "/opt/profiler.py", "app.py"}, "/opt/profiler.py"},
      {{"perl", "-S", "app.pl"}, "app.pl", {}, std::nullopt, true},
      {{"perl", "-wS", "app.pl"}, "app.pl", {}, std::nullopt, true},
      {{"perl", "-S", "-e", "1"}, std::nullopt, {}, std::nullopt, false, true},
      {{"python3", "-m", "cProfile"}, std::nullopt},
      {{"python3", "-u"}, std::nullopt, {}, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.argv) line += a + " ";
    const auto read = readCommandLineScript(c.argv);
    EXPECT_EQ(read.script, c.script) << line;
    EXPECT_EQ(read.runners, c.runners) << line;
    EXPECT_EQ(read.module, c.module) << line;
    EXPECT_EQ(read.onPath, c.onPath) << line;
    EXPECT_EQ(read.givenCode, c.givenCode) << line;
  }
  // The folder is cut off first; what follows the family name may hold only digits and dots, as
  // "5.36.0" does.
  for (const std::string_view name : {"python3", "python3.11", "/usr/bin/perl5.36.0", "perl",
                                      "ruby", "node", "nodejs", "sh", "bash", "dash"}) {
    EXPECT_TRUE(isInterpreterName(name)) << name;
  }
  // "perldoc" leaves "doc" and "python3-config" leaves "3-config", so both fail; shell names must
  // match whole, which rules out "shred" and "bashbug".
  for (const std::string_view name : {"python3-config", "perldoc", "nodemon", "shred", "bashbug"}) {
    EXPECT_FALSE(isInterpreterName(name)) << name;
  }
}

TEST(CommandLines, ParentOfAProcess) {
  EXPECT_EQ(parentPidOfStat("4242 (bash) S 4100 4242 4242 34816 0"), 4100);
  // A name may hold spaces and parentheses; the last ")" ends it.
  EXPECT_EQ(parentPidOfStat("77 (a) b (c)) R 1 77 77 0"), 1);
  // Zero is a real answer, distinct from nothing.
  EXPECT_EQ(parentPidOfStat("2 (kthreadd) S 0 0 0 0"), 0);
  EXPECT_EQ(parentPidOfStat("5 (x) S"), std::nullopt);
  EXPECT_EQ(parentPidOfStat("5 x S 1"), std::nullopt);
  // More than nine digits are refused before conversion, so the result always fits in 32 signed
  // bits.
  EXPECT_EQ(parentPidOfStat("5 (x) S 99999999999"), std::nullopt);

  // The same from /proc/<pid>/status.
  EXPECT_EQ(parentPidOfStatus("Name:\tbash\nPid:\t9\nPPid:\t1234\nUid:\t0\n"), 1234);
  // The field may open the text, with no newline before it.
  EXPECT_EQ(parentPidOfStatus("PPid:\t0\n"), 0);
  // A name is escaped by the kernel, so a line of it never starts a field.
  EXPECT_EQ(parentPidOfStatus("Name:\tPPid:\t5\nPid:\t9\n"), std::nullopt);
  EXPECT_EQ(parentPidOfStatus("Name:\tx\nPPid:\t\n"), std::nullopt);
  EXPECT_EQ(parentPidOfStatus("Name:\tx\nPPid:\t-3\n"), std::nullopt);
}

TEST(CommandLines, EffectiveUserOfAProcess) {
  // The second number is the effective uid, here 1001 and not the real 1000.
  EXPECT_EQ(effectiveUidOfStatus("Name:\tbash\nUid:\t1000\t1001\t1000\t1000\nGid:\t0\n"), 1001u);
  EXPECT_EQ(effectiveUidOfStatus("Uid:\t0\t0\t0\t0\n"), 0u);
  EXPECT_EQ(effectiveUidOfStatus("Name:\tx\nUid:\t1000\n"), std::nullopt);
  EXPECT_EQ(effectiveUidOfStatus("Name:\tx\nGid:\t1\t1\n"), std::nullopt);
  EXPECT_EQ(effectiveUidOfStatus("Name:\tUid:\t5\t5\n"), std::nullopt);
  // 4294967295 is ten digits and passes the length check, but it equals 0xffffffff, the uid_t
  // value of -1 that stands for no user.
  EXPECT_EQ(effectiveUidOfStatus("Uid:\t1\t4294967295\t1\t1\n"), std::nullopt);
  EXPECT_EQ(effectiveUidOfStatus("Uid:\t1\t-5\t1\t1\n"), std::nullopt);
}

TEST(CommandLines, DpkgFileLists) {
  // The "/." entry, the blank line and the relative line are dropped; a space inside a path is
  // kept, and the last line counts without a newline.
  EXPECT_EQ(parseDpkgFileList("/.\n/usr\n/usr/bin/remmina\n\nnot-a-path\n/usr/share/a b.desktop"),
            (std::vector<std::string_view>{"/usr", "/usr/bin/remmina", "/usr/share/a b.desktop"}));
  EXPECT_TRUE(parseDpkgFileList("").empty());
}

}  // namespace
}  // namespace tey
