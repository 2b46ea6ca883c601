// The command line: three flags in the usual single-dash syntax ("-admin bob", "-admin=bob",
// "--admin bob", a bare boolean "-selfsign", "-selfsign=false"). Parsing stops at the first
// argument that is not a flag, or after "--".
#pragma once

#include <string>
#include <vector>

namespace tarnwick::server {

struct Flags {
  bool selfsign = false;
  std::string admin;
  std::string adminPass;
};

struct FlagOutcome {
  enum class Kind { Run, Help, Error };
  Kind kind = Kind::Run;
  Flags flags;
  // For Help: the usage text; for Error: the complaint line followed by the usage text.
  std::string message;
  // Exit status when the program must not run: 0 for Help, 2 for an Error.
  int exitStatus = 0;
};

// Parses argv[1..]; argv[0] names the program in the usage text. Never exits by itself.
FlagOutcome ParseFlags(const std::vector<std::string>& argv);

// "Usage of <program>:" and one entry per flag, in name order, each with its usage text.
std::string Usage(const std::string& program);

}  // namespace tarnwick::server
