// The settings API through the root route tree: who may read and change settings, the type checks
// and failures with their texts, reset to the default, and changes that apply to the next request.
#include "data/store/store.h"
#include "log/log.h"
#include "server/api_fixture.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace tarnwick::server::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::string kOk = R"({"status":"success"})";
// Also expected for a body that is not JSON, so the caller's rights are checked before the body is
// parsed. Public callers get the not-found reply instead.
const std::string kAdminsOnly =
    R"({"status":"fail","message":"You do not have permissions to update settings.  Admin rights are required."})";
// The description must match the setting's own text letter for letter. The word "false" occurs
// only as the value, which lets a row below turn this into the reply for true by replacing the
// first "false" it finds.
const std::string kLog404 =
    R"({"status":"success","data":{"description":"Logs when an attempted is made to access an invalid resource.","value":false}})";

// The default is 8, so minPasswordLength(8) is also the reply expected after a reset.
std::string minPasswordLength(int value) {
  return R"({"status":"success","data":{"description":"Minimum length of new passwords.","value":)" +
         std::to_string(value) + "}}";
}

class SettingsApiTest : public ApiTest {};

TEST_F(SettingsApiTest, WhoMayDoWhatAndTheFailures) {
  // A GET can name its setting in the query. The whole target is kept in a variable because the
  // not-found reply repeats it, query included.
  const std::string oneLog404 = "/v1/settings/" + query(R"({"setting":"Log404"})");
  const std::string oneMinLength = "/v1/settings/" + query(R"({"setting":"MinPasswordLength"})");
  // The rows run from top to bottom on one data directory, so their order matters.
  // MinPasswordLength is set to 12, read as 12, deleted and read as 8. Log404 is switched on only
  // after the rows that expect its default, and a new row that reads it must be placed with that
  // in mind.
  struct Case {
    Who who;
    const char* method;
    std::string target;
    std::string body;
    int code;
    std::string reply;
  } cases[] = {
      // Reading: every signed-in user, never the public.
      {Who::Public, "GET", "/v1/settings/", "", 404, notFound("/v1/settings/")},
      {Who::Public, "GET", oneLog404, "", 404, notFound(oneLog404)},
      {Who::Ann, "GET", oneLog404, "", 200, kLog404},
      {Who::AnnSession, "GET", oneLog404, "", 200, kLog404},
      {Who::Bob, "GET", "/v1/settings/", R"({"SETTING":"Log404"})", 200, kLog404},
      // A token limited to a file reaches nothing else.
      {Who::BobFileToken, "GET", oneLog404, "", 404, notFound(oneLog404)},
      {Who::Ann, "GET", "/v1/settings/" + query(R"({"setting":"NoSuchSetting"})"), "", 400,
       R"({"status":"fail","data":"NoSuchSetting","message":"Invalid setting name"})"},
      {Who::Ann, "GET", "/v1/settings/" + query(R"({"setting":5})"), "", 400,
       R"({"status":"fail","message":"member \"setting\": expected a string, got a number"})"},
      {Who::Ann, "GET", "/v1/settings/?%zz", "", 400,
       R"({"status":"fail","data":"%zz","message":"invalid URL escape \"%zz\""})"},

      // Changing: administrators only; a reader is told why, the public sees nothing.
      {Who::Public, "PUT", "/v1/settings/", R"({"setting":"LogErrors","value":false})", 404,
       notFound("/v1/settings/")},
      {Who::Public, "DELETE", "/v1/settings/", R"({"setting":"LogErrors"})", 404, notFound("/v1/settings/")},
      {Who::Ann, "PUT", "/v1/settings/", R"({"setting":"LogErrors","value":false})", 400, kAdminsOnly},
      {Who::AnnSession, "PUT", "/v1/settings/", "not even JSON", 400, kAdminsOnly},
      {Who::Ann, "DELETE", "/v1/settings/", R"({"setting":"LogErrors"})", 400, kAdminsOnly},
      {Who::BobFileToken, "PUT", "/v1/settings/", R"({"setting":"LogErrors","value":false})", 404,
       notFound("/v1/settings/")},
      {Who::Bob, "POST", "/v1/settings/", R"({"setting":"LogErrors","value":false})", 404,
       notFound("/v1/settings/")},

      // The administrator's changes, read back by a friend.
      {Who::Bob, "PUT", "/v1/settings/", R"({"setting":"MinPasswordLength","value":12})", 200, kOk},
      {Who::Ann, "GET", oneMinLength, "", 200, minPasswordLength(12)},
      {Who::BobSession, "DELETE", "/v1/settings/", R"({"setting":"MinPasswordLength"})", 200, kOk},
      {Who::Ann, "GET", oneMinLength, "", 200, minPasswordLength(8)},
      {Who::BobSession, "PUT", "/v1/settings/", R"({"Setting":"Log404","Value":true})", 200, kOk},
      {Who::Ann, "GET", oneLog404, "", 200, std::string(kLog404).replace(kLog404.find("false"), 5, "true")},

      // The administrator's failures.
      {Who::Bob, "PUT", "/v1/settings/", R"({"setting":"MinPasswordLength","value":null})", 400,
       R"({"status":"fail","message":"No setting or value passed in."})"},
      {Who::Bob, "PUT", "/v1/settings/", R"({"value":12})", 400,
       R"({"status":"fail","message":"No setting or value passed in."})"},
      {Who::Bob, "PUT", "/v1/settings/", "", 400,
       R"({"status":"fail","message":"No setting or value passed in."})"},
      {Who::Bob, "PUT", "/v1/settings/", R"({"setting":"MinPasswordLength","value":"12"})", 400,
       R"({"status":"fail","data":"12","message":"Invalid setting value type"})"},
      {Who::Bob, "PUT", "/v1/settings/", R"({"setting":"404File","value":["/x"]})", 400,
       R"({"status":"fail","data":["/x"],"message":"Invalid setting value type"})"},
      {Who::Bob, "PUT", "/v1/settings/", R"({"setting":"NoSuchSetting","value":1})", 400,
       R"({"status":"fail","data":"NoSuchSetting","message":"Invalid setting name"})"},
      {Who::Bob, "PUT", "/v1/settings/", R"({"setting":"LogErrors","value":false)", 400,
       R"j({"status":"fail","message":"invalid JSON: unexpected end of input (incomplete JSON)"})j"},
      {Who::Bob, "DELETE", "/v1/settings/", R"({})", 400,
       R"({"status":"fail","message":"No setting passed in."})"},
      {Who::Bob, "DELETE", "/v1/settings/", R"({"setting":"NoSuchSetting"})", 400,
       R"({"status":"fail","data":"NoSuchSetting","message":"Invalid setting name"})"},
  };
  // Bodies are compared as whole texts, so the order of members and the spacing of a reply count
  // as well. The message names the caller and the request, as many rows differ only in those.
  for (const Case& c : cases) {
    Served s = ask(c.who, c.method, c.target, c.body);
    EXPECT_EQ(s.code, c.code) << name(c.who) << " " << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(s.body, c.reply) << name(c.who) << " " << c.method << " " << c.target << " " << c.body;
  }
  // Refused and failed changes stored nothing.
  EXPECT_TRUE(setting::Bool("LogErrors"));
  // The 12 stored by an earlier row was reset by the DELETE row. The null and the text "12" that
  // came later were refused, so the default of 8 still stands.
  EXPECT_EQ(setting::Int("MinPasswordLength"), 8);
}

TEST_F(SettingsApiTest, ListingGivesEverySettingInOrderOfName) {
  // One value is moved off its default first, so the listing is shown to give stored values and
  // not just defaults. The fraction must survive the round trip.
  ASSERT_EQ(ask(Who::Bob, "PUT", "/v1/settings/", R"({"setting":"DatastoreFileTimeout","value":5.9})").body,
            kOk);
  // Ann is no administrator and Bob is one, here signed on by session. Both must get the same full
  // listing.
  for (Who who : {Who::Ann, Who::BobSession}) {
    Served s = ask(who, "GET", "/v1/settings/");
    ASSERT_EQ(s.code, 200) << name(who);
    // The object is taken over into a variable of its own, because the parsed document is a
    // temporary that is gone at the end of this statement. A reference into it would dangle.
    json::object data = json::parse(s.body).at("data").as_object();
    std::vector<std::string> names;
    // Boost.JSON objects keep their members in the order they were parsed, so this is the order in
    // the reply itself and the comparison below checks the sorting too.
    for (const auto& member : data) names.emplace_back(member.key());
    EXPECT_EQ(names, setting::DefaultNames()) << name(who);
    EXPECT_EQ(data.at("DatastoreFileTimeout").at("value"), 5.9);
    // A setting whose default is the empty text must still be listed with its "value". The
    // description is pasted into JSON unescaped, so it must hold no quotes or backslashes.
    EXPECT_EQ(
        data.at("OrphanedPermissionOwner"),
        json::parse(R"({"description":")" + setting::settingDefault("OrphanedPermissionOwner").Description +
                    R"(","value":""})"));
  }
}

TEST_F(SettingsApiTest, ChangesApplyToTheNextRequest) {
  // The datastore file time-out is held by the file cache, set by the setting's hook at once.
  ASSERT_EQ(ask(Who::Bob, "PUT", "/v1/settings/", R"({"setting":"DatastoreFileTimeout","value":5.9})").body,
            kOk);
  // The time-out is kept in whole seconds with the fraction cut off: 5.9 becomes 5, not 6. The
  // setting itself still reads back as 5.9 in the test above.
  EXPECT_EQ(data::store::Timeout(), 5s);
  ASSERT_EQ(ask(Who::Bob, "DELETE", "/v1/settings/", R"({"setting":"DatastoreFileTimeout"})").body, kOk);
  // Deleting the setting must reach the file cache just as setting it does, which brings back the
  // default of 60 seconds.
  EXPECT_EQ(data::store::Timeout(), 60s);

  // The switches are read at each use.
  auto notFoundEntries = [] { return log::Get(log::Iter{.Type = std::string(log::kType404)})->size(); };
  // Log404 is off by default, so this request is answered with 404 but leaves no entry in the log.
  EXPECT_EQ(ask(Who::Ann, "GET", "/v1/nosuch").code, 404);
  EXPECT_EQ(notFoundEntries(), 0u);
  ASSERT_EQ(ask(Who::Bob, "PUT", "/v1/settings/", R"({"setting":"Log404","value":true})").body, kOk);
  EXPECT_EQ(ask(Who::Ann, "GET", "/v1/nosuch").code, 404);
  // The same request now adds one entry. The count is 1 and not 2, because the request made before
  // the switch is not logged afterwards.
  EXPECT_EQ(notFoundEntries(), 1u);

  // With a limit of 1, the first public PUT gets the ordinary 404 and the second gets the limit
  // message. A write that is turned away therefore still uses up the allowance.
  ASSERT_EQ(ask(Who::Bob, "PUT", "/v1/settings/", R"({"setting":"PublicWriteRateLimit","value":1})").body,
            kOk);
  EXPECT_EQ(ask(Who::Public, "PUT", "/v1/settings/").code, 404);
  EXPECT_EQ(json::parse(ask(Who::Public, "PUT", "/v1/settings/").body).at("message"),
            "Maximum request limit has been reached. Please try again later.");
}

}  // namespace
}  // namespace tarnwick::server::testing
