// The settings API: every signed-in user reads the runtime settings, administrators change them or
// reset them to their defaults. The registry reads the stored value at each use, so a change applies
// to the next request.
#include "server/api/handlers.h"

#include "permission/permission.h"
#include "server/reply.h"
#include "setting/setting.h"

#include <boost/json/value.hpp>

#include <map>
#include <string>

namespace tarnwick::server {

namespace {

struct settingInput {
  std::string Setting;
  boost::json::value Value;  // JSON null counts as absent
};
TW_JSON_RECORD(settingInput, Member("setting", &settingInput::Setting),
               Member("value", &settingInput::Value));

// Gives back an error of the settings record's check, or answers it: a caller it hides the settings
// from gets the not-found answer at the request's URL, a reader who may not write a failure that says
// why.
Status refused(Call& c, const Error& why) {
  if (IsEqual(why, Err404)) {
    four04(c.w, c.r);
    return Ok();
  }
  if (IsEqual(why, ErrNoWritePermission))
    return Fail("You do not have permissions to update settings.  Admin rights are required.");
  return why;
}

}  // namespace

Status settingsGet(Call& c) {
  permission::Fixed api(permission::SettingsAPI());
  if (Status readable = tryRead(c.auth, api); !readable) return refused(c, readable.error());
  settingInput in;
  TW_TRY(parseJSON(c.r, in));
  if (in.Setting.empty()) {
    TW_TRY_ASSIGN(auto all, setting::All());
    respondJsendOf(c.w, all);
    return Ok();
  }
  TW_TRY_ASSIGN(setting::Setting one, setting::Lookup(in.Setting));
  respondJsendOf(c.w, one);
  return Ok();
}

Status settingsPut(Call& c) {
  permission::Fixed api(permission::SettingsAPI());
  if (Status writable = tryWrite(c.auth, api); !writable) return refused(c, writable.error());
  settingInput in;
  TW_TRY(parseJSON(c.r, in));
  if (in.Setting.empty() || in.Value.is_null()) return Fail("No setting or value passed in.");
  TW_TRY(setting::Set(in.Setting, in.Value));
  respondJsend(c.w, {"success"});
  return Ok();
}

Status settingsDelete(Call& c) {
  permission::Fixed api(permission::SettingsAPI());
  if (Status writable = tryWrite(c.auth, api); !writable) return refused(c, writable.error());
  settingInput in;
  TW_TRY(parseJSON(c.r, in));
  if (in.Setting.empty()) return Fail("No setting passed in.");
  TW_TRY(setting::Default(in.Setting));
  respondJsend(c.w, {"success"});
  return Ok();
}

}  // namespace tarnwick::server
