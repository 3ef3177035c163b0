#include "platform/linux/identity/command_lines.h"

#include <glib.h>

#include <algorithm>
#include <unordered_map>

#include "common/split_text.h"

namespace tey {
namespace {

using Variables = std::unordered_map<std::string, std::optional<std::string>>;

// Empty text is not a number, so a missing field cannot pass as zero.
bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
bool isNameChar(char c, bool first) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (!first && c >= '0' && c <= '9');
}

// "$NAME" or "${NAME}" at text[0] == '$', appended to out; false when it is anything else
// ($@, $1, ${X:-y}, $(...)) or a variable the script does not set plainly.
bool expandVariable(std::string_view& text, const Variables& variables, std::string& out) {
  text.remove_prefix(1);
  const bool braced = !text.empty() && text.front() == '{';
  if (braced) text.remove_prefix(1);
  std::size_t n = 0;
  while (n < text.size() && isNameChar(text[n], n == 0)) ++n;
  // $1, $@ and $( stop here, since no name can start with those characters.
  if (n == 0) return false;
  const std::string name(text.substr(0, n));
  text.remove_prefix(n);
  if (braced) {
    // In ${X:-y} the name ends at the colon, not the brace, so the form is refused.
    if (text.empty() || text.front() != '}') return false;
    text.remove_prefix(1);
  }
  const auto found = variables.find(name);
  // An entry without a value is a variable known to be set, but not plainly; it fails just as an
  // unset one does.
  if (found == variables.end() || !found->second) return false;
  out += *found->second;
  return true;
}

// One shell word from the front of text, quotes removed and plain variables expanded;
// nothing when the word's value cannot be known without running the script.
std::optional<std::string> plainWord(std::string_view& text, const Variables& variables) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::string word;
  // Tells a quoted empty word, "", from no word at all, as both leave word empty.
  bool any = false;
  while (!text.empty()) {
    const char c = text.front();
    // The ending character stays in text, so the caller can see what follows the word.
    if (c == ' ' || c == '\t' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' ||
        c == '#') {
      break;
    }
    any = true;
    if (c == '\'') {
      const auto close = text.find('\'', 1);
      if (close == std::string_view::npos) return std::nullopt;
      // Nothing is expanded within single quotes. Quoted and bare parts join into one word:
      // '/opt/my app'/run gives /opt/my app/run.
      word += text.substr(1, close - 1);
      text.remove_prefix(close + 1);
    } else if (c == '"') {
      text.remove_prefix(1);
      for (;;) {
        if (text.empty()) return std::nullopt;
        const char q = text.front();
        if (q == '"') {
          text.remove_prefix(1);
          break;
        }
        if (q == '`') return std::nullopt;
        if (q == '$') {
          if (!expandVariable(text, variables, word)) return std::nullopt;
          continue;
        }
        if (q == '\\' && text.size() > 1) text.remove_prefix(1);
        word += text.front();
        text.remove_prefix(1);
      }
    } else if (c == '$') {
      if (!expandVariable(text, variables, word)) return std::nullopt;
    } else if (c == '`' || c == '*' || c == '?' || c == '[' || c == '~' || c == '(' || c == ')') {
      // Globs, ~, backquotes and subshells depend on the machine or the run.
      return std::nullopt;
    } else {
      if (c == '\\' && text.size() > 1) text.remove_prefix(1);
      word += text.front();
      text.remove_prefix(1);
    }
  }
  if (!any) return std::nullopt;
  return word;
}

bool isShellScript(std::string_view script) {
  if (!script.starts_with("#!")) return false;
  // Without a newline, find gives npos and the length stays huge, so substr takes the rest of the
  // text.
  std::string_view line = script.substr(2, script.find('\n') - 2);
  auto words = splitText(line, ' ');
  if (words.empty()) return false;
  std::string_view interpreter = words.front();
  // For "#!/usr/bin/env bash" the interpreter is the second word.
  if (interpreter.ends_with("/env") && words.size() > 1) interpreter = words[1];
  interpreter = interpreter.substr(interpreter.rfind('/') + 1);
  return interpreter == "sh" || interpreter == "bash" || interpreter == "dash";
}

}  // namespace

// Takes one pass, so an exec sees the variables as set up to its line. DIR=/opt/x followed by exec
// "$DIR/app" "$@" gives /opt/x/app; the arguments after the program are not read.
std::vector<std::string> wrapperExecTargets(std::string_view script) {
  std::vector<std::string> targets;
  if (!isShellScript(script)) return targets;
  Variables variables;
  std::string joined;
  forEachPiece(script, '\n', [&](std::string_view line) {
    // The piece is held in joined until a line without a final backslash completes the command.
    if (line.ends_with('\\')) {  // a command continued on the next line
      joined += line.substr(0, line.size() - 1);
      return true;
    }
    joined += line;
    std::string_view rest = joined;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    for (const std::string_view keyword : {"export ", "readonly "}) {
      if (rest.starts_with(keyword)) rest.remove_prefix(keyword.size());
    }
    std::size_t name = 0;
    while (name < rest.size() && isNameChar(rest[name], name == 0)) ++name;
    if (name > 0 && name < rest.size() && rest[name] == '=') {
      // NAME=value alone on its line; set twice, or to something computed, it is not plain.
      const std::string key(rest.substr(0, name));
      std::string_view value = rest.substr(name + 1);
      // NAME= with nothing or a space after it sets the empty string; plainWord would skip the
      // space and take the next word.
      auto word = value.empty() || value.front() == ' ' ? std::optional<std::string>("")
                                                        : plainWord(value, variables);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      if (!value.empty() && value.front() != '#') word.reset();  // a command's environment
      const auto [it, added] = variables.try_emplace(key, word);
      // Setting the same value twice keeps it; DIR=/a and later DIR=/b leaves DIR unknown, since
      // which one holds may depend on a branch.
      if (!added && it->second != word) it->second.reset();
    } else {
      // An assignment within a longer line (after "&&", in a function's "local") is not
      // plain: whether it happens depends on the run.
      for (std::size_t i = 0; i < rest.size(); ++i) {
        // A name can only start at the front or after a separator, so the middle of a word such as
        // --opt=x is not taken for an assignment.
        if (i > 0 && std::string_view(" \t;&|(").find(rest[i - 1]) == std::string_view::npos) {
          continue;
        }
        std::size_t end = i;
        while (end < rest.size() && isNameChar(rest[end], end == i)) ++end;
        if (end > i && end < rest.size() && rest[end] == '=') {
          // Overwrites even a plain value set earlier.
          variables.insert_or_assign(std::string(rest.substr(i, end - i)), std::nullopt);
        }
      }
    }
    if (rest.starts_with("exec ") || rest.starts_with("exec\t")) {
      rest.remove_prefix(5);
      auto program = plainWord(rest, variables);
      // exec's own options: -a NAME, -c, -l.
      while (program && program->starts_with('-')) {
        // -a takes a name, which is read and dropped here; the next line then reads the word after
        // it.
        if (*program == "-a" && !plainWord(rest, variables)) program.reset();
        if (program) program = plainWord(rest, variables);
      }
      // An empty program names nothing, and a program met twice is listed once, in the order first
      // seen.
      if (program && !program->empty() &&
          std::find(targets.begin(), targets.end(), *program) == targets.end()) {
        targets.push_back(std::move(*program));
      }
    }
    joined.clear();
    return true;
  });
  return targets;
}

std::optional<std::string> scriptOfCommandLine(const std::vector<std::string>& argv) {
  return readCommandLineScript(argv).script;
}

namespace {

// How one interpreter (or a runner module) reads its command line: the one-letter options that
// run inline code, those that take a value (the rest of the word, else the next argument),
// those whose value can only be the rest of the word, the long options that take one, and
// the one that makes the script a name to find in PATH.
struct Form {
  std::string_view family;
  std::string_view inlineCode;
  std::string_view withValue;
  std::string_view attachedValue;
  std::vector<std::string_view> longWithValue;
  char module = 0;  // runs a module by name (python -m)
  char onPath = 0;  // the script is looked up in PATH (perl -S)
};

const Form& formOf(std::string_view family) {
  static const Form kForms[] = {
      {"python", "c", "WX", "", {"--check-hash-based-pycs"}, 'm'},
      {"perl", "eE", "I", "MmxCdDilF0", {}, 0, 'S'},
      {"ruby", "e", "IrC", "", {}},
      {"node", "ep", "r", "", {"--require", "--import", "--loader", "--eval", "--print"}},
      {"sh", "c", "oO", "", {"--rcfile", "--init-file"}},
      // Python's runner modules, as files or by -m: the profilers, the tracer, the debugger.
      {"cProfile", "", "os", "", {"--outfile", "--sort"}, 'm'},
      {"profile", "", "os", "", {"--outfile", "--sort"}, 'm'},
      {"pdb", "", "c", "", {"--command"}, 'm'},
      {"trace", "", "fC", "", {"--file", "--coverdir", "--ignore-module", "--ignore-dir"}},
  };
  for (const auto& form : kForms) {
    if (form.family == family) return form;
  }
  return kForms[4];
}

// The runner modules that run a script named after their own options.
bool isRunnerModule(std::string_view module) {
  return module == "cProfile" || module == "profile" || module == "pdb" || module == "trace";
}

// The family of a program's file name: a known name followed by nothing or a version.
std::optional<std::string_view> familyOfName(std::string_view name) {
  static constexpr std::string_view kVersioned[] = {"python", "perl", "ruby", "nodejs", "node"};
  for (const auto family : kVersioned) {
    if (!name.starts_with(family)) continue;
    const auto version = name.substr(family.size());
    if (version.find_first_not_of("0123456789.") != std::string_view::npos) continue;
    return family == "nodejs" ? "node" : family;
  }
  for (const std::string_view shell : {"sh", "bash", "dash", "zsh", "ksh", "mksh"}) {
    if (name == shell) return "sh";
  }
  return std::nullopt;
}

}  // namespace

bool isInterpreterName(std::string_view name) {
  return familyOfName(name.substr(name.rfind('/') + 1)).has_value();
}

CommandLineScript readCommandLineScript(const std::vector<std::string>& argv) {
  // Nothing after the interpreter: it reads its program from standard input.
  if (argv.size() < 2) {
    CommandLineScript input;
    input.givenCode = true;
    return input;
  }
  std::string_view name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  if (name.starts_with("java")) {
    static const std::vector<std::string_view> kJavaWithValue = {
        "-cp",           "-classpath",      "--class-path",         "-p",
        "--module-path", "--add-modules",   "--add-exports",        "--add-opens",
        "--add-reads",   "--limit-modules", "--upgrade-module-path"};
    for (std::size_t i = 1; i < argv.size(); ++i) {
      const std::string_view arg = argv[i];
      if (arg == "-jar") {
        CommandLineScript jar;
        if (i + 1 < argv.size()) jar.script = argv[i + 1];
        return jar;
      }
      if (std::find(kJavaWithValue.begin(), kJavaWithValue.end(), arg) != kJavaWithValue.end()) {
        ++i;
      } else if (!arg.starts_with('-')) {
        return {};  // a main class
      }
    }
    return {};
  }
  const Form* form = &formOf(familyOfName(name).value_or("sh"));
  CommandLineScript result;
  bool onPath = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    // The script, or a runner module's file that runs the next script it is given.
    const auto found = [&](std::string script) {
      const std::string_view file = std::string_view(script).substr(script.rfind('/') + 1);
      const auto module = file.ends_with(".py") ? file.substr(0, file.size() - 3) : "";
      if (form->family == "python" && isRunnerModule(module)) {
        form = &formOf(module);
        result.runners.push_back(std::move(script));
        return false;
      }
      result.script = std::move(script);
      result.onPath = onPath;
      return true;
    };
    if (arg == "--") {
      if (i + 1 < argv.size() && found(argv[i + 1])) return result;
      ++i;
      continue;
    }
    if (arg == "--eval" || arg == "--print") {
      result.givenCode = true;
      return result;
    }
    if (arg.starts_with("--")) {
      const auto key = arg.substr(0, arg.find('='));
      const bool valued = std::find(form->longWithValue.begin(), form->longWithValue.end(), key) !=
                          form->longWithValue.end();
      if (valued && key.size() == arg.size()) ++i;
      if (key == "--module" && form->family == "trace") result.module = "";
      continue;
    }
    if (arg == "-") {  // standard input
      result.givenCode = true;
      return result;
    }
    if (arg.starts_with('-') || arg.starts_with('+')) {
      for (std::size_t k = 1; k < arg.size(); ++k) {
        const char option = arg[k];
        if (form->inlineCode.find(option) != std::string_view::npos) {
          result.givenCode = true;
          return result;
        }
        if (form->module == option) {
          // -m NAME: the rest of the word, else the next argument.
          std::string module = k + 1 < arg.size()
                                   ? std::string(arg.substr(k + 1))
                                   : (i + 1 < argv.size() ? argv[++i] : std::string());
          if (isRunnerModule(module)) {
            form = &formOf(module);
          } else {
            result.module = std::move(module);
            return result;
          }
          break;
        }
        if (form->onPath == option) onPath = true;
        if (form->withValue.find(option) != std::string_view::npos) {
          if (k + 1 == arg.size()) ++i;  // the value is the next argument
          break;
        }
        if (form->attachedValue.find(option) != std::string_view::npos) break;
      }
      continue;
    }
    if (result.module && result.module->empty()) {  // trace --module NAME
      result.module = std::string(arg);
      return result;
    }
    if (found(std::string(arg))) return result;
  }
  // Options alone: the program comes on standard input (a runner given nothing runs nothing).
  result.givenCode = result.runners.empty() && form->family != "cProfile" &&
                     form->family != "profile" && form->family != "pdb" && form->family != "trace";
  return result;
}

// Counts from the last ")", as the name may hold one itself: "7 (a) b) S 42" gives 42.
std::optional<std::int32_t> parentPidOfStat(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto fields = splitText(stat.substr(close + 1), ' ');
  // The state is field 0 and the parent field 1. Nine digits at most, 999999999, keep the sum
  // below within an int32.
  if (fields.size() < 2 || !allDigits(fields[1]) || fields[1].size() > 9) return std::nullopt;
  std::int32_t pid = 0;
  for (const char c : fields[1]) pid = pid * 10 + (c - '0');
  return pid;
}

std::optional<std::uint32_t> effectiveUidOfStatus(std::string_view status) {
  std::size_t at = status.starts_with("Uid:") ? 0 : status.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  if (at != 0) ++at;
  std::string_view line = status.substr(at + 4);
  line = line.substr(0, line.find('\n'));
  const auto fields = splitText(line, '\t');
  if (fields.size() < 2 || !allDigits(fields[1]) || fields[1].size() > 10) return std::nullopt;
  std::uint64_t uid = 0;
  for (const char c : fields[1]) uid = uid * 10 + static_cast<std::uint64_t>(c - '0');
  if (uid >= 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(uid);
}

std::optional<std::int32_t> parentPidOfStatus(std::string_view status) {
  std::size_t at = status.starts_with("PPid:") ? 0 : status.find("\nPPid:");
  if (at == std::string_view::npos) return std::nullopt;
  if (at != 0) ++at;
  std::string_view value = status.substr(at + 5);
  value = value.substr(0, value.find('\n'));
  while (value.starts_with('\t') || value.starts_with(' ')) value.remove_prefix(1);
  if (value.empty() || !allDigits(value) || value.size() > 9) return std::nullopt;
  std::int32_t pid = 0;
  for (const char c : value) pid = pid * 10 + (c - '0');
  return pid;
}

}  // namespace tey
