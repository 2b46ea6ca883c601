/*
 * Turns the argument list into a FlagOutcome that tells the caller to run, to show help or to stop
 * with a complaint. ParseFlags walks the arguments from left to right, looks each name up in the
 * constant table kFlags and fills outcome.flags, through store for text and directly for the
 * boolean. Usage prints the same table, so a flag's help text and its parsing rule come from one
 * entry.
 */
#include "server/flags.h"

#include <fmt/core.h>

#include <string_view>

namespace tarnwick::server {

namespace {

struct FlagDef {
  std::string_view name;
  // When false, the flag takes text, which may be the next argument; a boolean takes a value only
  // after "=".
  bool boolean;
  std::string_view usage;
};

// Kept in name order: the usage text lists them so.
constexpr FlagDef kFlags[] = {
    {"admin", false,
     "Creates an admin user in the system with the passed in userid. An admin is only added if the "
     "core/user datastore doesn't exist."},
    {"adminPass", false, "Sets the password for the admin user passed in with the admin option."},
    {"selfsign", true,
     "Generate a self-signed certificate, and host using it. If cert.pem, or key.pem already exists, they "
     "will not be overridden."},
};

const FlagDef* findFlag(std::string_view name) {
  for (const FlagDef& def : kFlags)
    if (def.name == name) return &def;
  return nullptr;
}

// The boolean spellings that flag parsers of this style accept.
bool parseBool(std::string_view text, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (text == t) return out = true, true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (text == f) return out = false, true;
  return false;
}

// Matches by name, so a new text flag in kFlags needs its own line here, or its value is dropped
// without an error. A repeated flag keeps its last value.
void store(Flags& flags, std::string_view name, std::string value) {
  if (name == "admin") flags.admin = std::move(value);
  if (name == "adminPass") flags.adminPass = std::move(value);
}

}  // namespace

std::string Usage(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const FlagDef& def : kFlags) {
    out += fmt::format("  -{}", def.name);
    if (!def.boolean) out += " string";
    out += fmt::format("\n    \t{}\n", def.usage);
  }
  return out;
}

FlagOutcome ParseFlags(const std::vector<std::string>& argv) {
  FlagOutcome outcome;
  const std::string program = argv.empty() ? "tarnwick" : argv[0];
  auto fail = [&](std::string complaint) {
    outcome.kind = FlagOutcome::Kind::Error;
    outcome.exitStatus = 2;
    outcome.message = complaint + "\n" + Usage(program);
    return outcome;
  };

  for (size_t i = 1; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag argument ends the flags
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string_view name = arg.substr(dashes);
    // "---admin" leaves "-admin" as the name and "-=x" leaves "=x"; both are refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(fmt::format("bad flag syntax: {}", arg));

    bool hasValue = false;
    std::string_view value;
    // Only the first "=" splits, so "-adminPass=a=b" gives the name "adminPass" and the value
    // "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const FlagDef* def = findFlag(name);
    if (def == nullptr) {
      // Checked after the table, so a flag defined there under one of these names would win over
      // the help text.
      if (name == "h" || name == "help") {
        outcome.kind = FlagOutcome::Kind::Help;
        outcome.exitStatus = 0;
        outcome.message = Usage(program);
        return outcome;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }

    if (def->boolean) {
      bool on = true;
      if (hasValue && !parseBool(value, on))
        return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
      outcome.flags.selfsign = on;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= argv.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // Taken as it stands, even with a leading "-", and skipped by the loop.
      value = argv[++i];
    }
    store(outcome.flags, name, std::string(value));
  }
  return outcome;
}

}  // namespace tarnwick::server
