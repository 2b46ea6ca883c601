/*
 * Hands ParseFlags whole argument lists, program name first, and compares the outcome with tables
 * of expected values. An outcome carries a kind (Run, Error or Help), an exit status, a message
 * and the parsed flags, and each test checks the parts that matter for its kind. The error and
 * help messages are compared with what Usage returns, and the last test then pins parts of the
 * usage text itself.
 */
#include "server/flags.h"

#include <gtest/gtest.h>

namespace tarnwick::server {
namespace {

using Kind = FlagOutcome::Kind;

// One dash or two mean the same, and a value may follow "=" or be the next argument. When a flag
// is repeated the later one counts: "--selfsign=true" and then "-selfsign=F" end as false. A lone
// "-" or "--" also ends the flags, so the "-bogus" after it raises no complaint.
TEST(Flags, AcceptedSpellings) {
  struct Case {
    std::vector<std::string> args;
    Flags want;
  } cases[] = {
      {{}, {}},
      {{"-admin", "bob"}, {false, "bob", ""}},
      {{"-admin=bob", "-adminPass=pw"}, {false, "bob", "pw"}},
      {{"--admin", "bob", "--adminPass", "a=b"}, {false, "bob", "a=b"}},
      {{"-admin="}, {false, "", ""}},
      {{"-selfsign"}, {true, "", ""}},
      {{"--selfsign=true", "-selfsign=F"}, {false, "", ""}},
      {{"-selfsign", "-admin", "-x"}, {true, "-x", ""}},      // a text flag takes the next argument as it is
      {{"-admin", "a", "rest", "-bogus"}, {false, "a", ""}},  // the first non-flag ends the flags
      {{"--", "-bogus"}, {}},
      {{"-", "-bogus"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"tarnwick"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    FlagOutcome got = ParseFlags(argv);
    ASSERT_EQ(got.kind, Kind::Run) << got.message;
    EXPECT_EQ(got.flags.selfsign, c.want.selfsign);
    EXPECT_EQ(got.flags.admin, c.want.admin);
    EXPECT_EQ(got.flags.adminPass, c.want.adminPass);
  }
}

// A third dash or an empty name before "=" is bad syntax, not an unknown flag.
TEST(Flags, ErrorsExitTwoWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    // Only the first line of the message; the usage text is appended in the check below.
    std::string complaint;
  } cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-admin"}, "flag needs an argument: -admin"},
      {{"-selfsign=maybe"}, "invalid boolean value \"maybe\" for -selfsign: parse error"},
      {{"---admin"}, "bad flag syntax: ---admin"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"tarnwick"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    FlagOutcome got = ParseFlags(argv);
    EXPECT_EQ(got.kind, Kind::Error) << c.complaint;
    EXPECT_EQ(got.exitStatus, 2);
    EXPECT_EQ(got.message, c.complaint + "\n" + Usage("tarnwick"));
  }
}

TEST(Flags, HelpPrintsEveryFlagWithItsText) {
  for (const char* h : {"-h", "--help", "-help"}) {
    FlagOutcome got = ParseFlags({"./tarnwick", h});
    EXPECT_EQ(got.kind, Kind::Help);
    EXPECT_EQ(got.exitStatus, 0);
    EXPECT_EQ(got.message, Usage("./tarnwick"));
  }
  std::string usage = Usage("./tarnwick");
  // With start position 0, rfind can match only at the very beginning, so a result of 0 means the
  // usage starts with this text.
  EXPECT_EQ(usage.rfind("Usage of ./tarnwick:\n  -admin string\n    \tCreates an admin user", 0), 0u)
      << usage;
  EXPECT_NE(usage.find("  -adminPass string\n    \tSets the password for the admin user passed in with the "
                       "admin option.\n"),
            std::string::npos);
  // The boolean flag's line has no type word after the name, unlike the "string" of the text
  // flags.
  EXPECT_NE(
      usage.find("  -selfsign\n    \tGenerate a self-signed certificate, and host using it. If cert.pem, "
                 "or key.pem already exists, they will not be overridden.\n"),
      std::string::npos);
}

}  // namespace
}  // namespace tarnwick::server
