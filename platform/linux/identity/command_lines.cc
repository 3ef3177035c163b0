#include "platform/linux/identity/command_lines.h"

#include <glib.h>

#include <algorithm>
#include <unordered_map>

#include "common/split_text.h"

namespace tey {
namespace {

using Variables = std::unordered_map<std::string, std::optional<std::string>>;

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
  if (n == 0) return false;
  const std::string name(text.substr(0, n));
  text.remove_prefix(n);
  if (braced) {
    if (text.empty() || text.front() != '}') return false;
    text.remove_prefix(1);
  }
  const auto found = variables.find(name);
  if (found == variables.end() || !found->second) return false;
  out += *found->second;
  return true;
}

// One shell word from the front of text, quotes removed and plain variables expanded;
// nothing when the word's value cannot be known without running the script.
std::optional<std::string> plainWord(std::string_view& text, const Variables& variables) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::string word;
  bool any = false;
  while (!text.empty()) {
    const char c = text.front();
    if (c == ' ' || c == '\t' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' ||
        c == '#') {
      break;
    }
    any = true;
    if (c == '\'') {
      const auto close = text.find('\'', 1);
      if (close == std::string_view::npos) return std::nullopt;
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
  std::string_view line = script.substr(2, script.find('\n') - 2);
  auto words = splitText(line, ' ');
  if (words.empty()) return false;
  std::string_view interpreter = words.front();
  if (interpreter.ends_with("/env") && words.size() > 1) interpreter = words[1];
  interpreter = interpreter.substr(interpreter.rfind('/') + 1);
  return interpreter == "sh" || interpreter == "bash" || interpreter == "dash";
}

}  // namespace

std::vector<std::string> wrapperExecTargets(std::string_view script) {
  std::vector<std::string> targets;
  if (!isShellScript(script)) return targets;
  Variables variables;
  std::string joined;
  forEachPiece(script, '\n', [&](std::string_view line) {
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
      auto word = value.empty() || value.front() == ' ' ? std::optional<std::string>("")
                                                        : plainWord(value, variables);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      if (!value.empty() && value.front() != '#') word.reset();  // a command's environment
      const auto [it, added] = variables.try_emplace(key, word);
      if (!added && it->second != word) it->second.reset();
    } else {
      // An assignment within a longer line (after "&&", in a function's "local") is not
      // plain: whether it happens depends on the run.
      for (std::size_t i = 0; i < rest.size(); ++i) {
        if (i > 0 && std::string_view(" \t;&|(").find(rest[i - 1]) == std::string_view::npos) {
          continue;
        }
        std::size_t end = i;
        while (end < rest.size() && isNameChar(rest[end], end == i)) ++end;
        if (end > i && end < rest.size() && rest[end] == '=') {
          variables.insert_or_assign(std::string(rest.substr(i, end - i)), std::nullopt);
        }
      }
    }
    if (rest.starts_with("exec ") || rest.starts_with("exec\t")) {
      rest.remove_prefix(5);
      auto program = plainWord(rest, variables);
      // exec's own options: -a NAME, -c, -l.
      while (program && program->starts_with('-')) {
        if (*program == "-a" && !plainWord(rest, variables)) program.reset();
        if (program) program = plainWord(rest, variables);
      }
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

CommandLineScript readCommandLineScript(const std::vector<std::string>& argv) {
  // Nothing after the interpreter: it reads its program from standard input.
  if (argv.size() < 2) return {std::nullopt, true};
  std::string_view name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  const bool java = name.starts_with("java");
  // Per interpreter: the one-letter options that run inline code, those that take a value
  // (the rest of the word, else the next argument), those whose value can only be the rest of
  // the word, and the long options that take one.
  std::string_view inlineCode = "c";
  std::string_view withValue = "o";
  std::string_view attachedValue = "";
  std::vector<std::string_view> longWithValue = {"--rcfile", "--init-file"};
  if (name.starts_with("python")) {
    inlineCode = "cm";
    withValue = "WX";
    longWithValue = {"--check-hash-based-pycs"};
  } else if (name.starts_with("perl")) {
    inlineCode = "eE";
    withValue = "I";  // -I DIR: a folder, never the script
    attachedValue = "MmxCdDilF0";
    longWithValue = {};
  } else if (name.starts_with("ruby")) {
    inlineCode = "e";
    withValue = "IrC";
    longWithValue = {};
  } else if (name == "node" || name == "nodejs") {
    inlineCode = "ep";
    withValue = "r";
    longWithValue = {"--require", "--import", "--loader", "--eval", "--print"};
  } else if (java) {
    longWithValue = {"-cp",           "-classpath",      "--class-path",         "-p",
                     "--module-path", "--add-modules",   "--add-exports",        "--add-opens",
                     "--add-reads",   "--limit-modules", "--upgrade-module-path"};
  }
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    if (java) {
      if (arg == "-jar") return {i + 1 < argv.size() ? std::optional(argv[i + 1]) : std::nullopt};
      if (std::find(longWithValue.begin(), longWithValue.end(), arg) != longWithValue.end()) {
        ++i;
      } else if (!arg.starts_with('-')) {
        return {};  // a main class
      }
      continue;
    }
    if (arg == "--") return {i + 1 < argv.size() ? std::optional(argv[i + 1]) : std::nullopt};
    if (arg == "--eval" || arg == "--print") return {std::nullopt, true};
    if (arg.starts_with("--")) {
      if (std::find(longWithValue.begin(), longWithValue.end(), arg) != longWithValue.end()) ++i;
      continue;
    }
    if (arg == "-") return {std::nullopt, true};  // standard input
    if (arg.starts_with('-') || arg.starts_with('+')) {
      for (std::size_t k = 1; k < arg.size(); ++k) {
        // Python's -m runs an installed module, not code of the caller's.
        if (inlineCode.find(arg[k]) != std::string_view::npos) return {std::nullopt, arg[k] != 'm'};
        if (withValue.find(arg[k]) != std::string_view::npos) {
          if (k + 1 == arg.size()) ++i;  // the value is the next argument
          break;
        }
        if (attachedValue.find(arg[k]) != std::string_view::npos) break;
      }
      continue;
    }
    return {std::string(arg)};
  }
  // Options alone: the program comes on standard input.
  return {std::nullopt, !java};
}

std::optional<std::int32_t> parentPidOfStat(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto fields = splitText(stat.substr(close + 1), ' ');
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
