// The security token API: a signed-in user issues (the clear token appears only in that reply), lists
// and revokes tokens; and token URLs, a GET carrying a user name and a token as query values, which are
// answered with the token's resource as a download.
#include "server/api/account_checks.h"
#include "server/api/handlers.h"

#include "base/encoding.h"
#include "http/serve.h"
#include "http/url.h"
#include "log/log.h"
#include "resource/resource.h"
#include "server/reply.h"
#include "server/routes.h"
#include "setting/setting.h"
#include "token/token.h"
#include "user/user.h"

#include <string>
#include <vector>

namespace tarnwick::server {

namespace {

// The input of every method. A given "id" is never the new token's.
struct tokenInput {
  std::string ID;
  std::string Name;
  std::string Expires;
  std::string Resource;
  std::string Permission;
};

TW_JSON_RECORD(tokenInput, Member("id", &tokenInput::ID, OmitEmpty),
               Member("name", &tokenInput::Name, OmitEmpty),
               Member("expires", &tokenInput::Expires, OmitEmpty),
               Member("resource", &tokenInput::Resource, OmitEmpty),
               Member("permission", &tokenInput::Permission, OmitEmpty));

token::Token makeToken(const tokenInput& in) {
  token::Token t;
  t.Name = in.Name;
  t.Expires = in.Expires;
  t.Resource = in.Resource;
  t.Permission = in.Permission;
  return t;
}

// The target of a token URL: the resource of the user's token, or "/" (logged) when there is none.
std::string tokenResource(const std::string& name, const std::string& secret) {
  Result<user::User> u = user::Get(name);
  if (!u) {
    log::Error(u.error().Wrap("Error looking up token from user: "));
    return "/";
  }
  Result<std::optional<token::Token>> found = token::Login({u->Username(), u->Admin}, secret);
  if (!found) {
    log::Error(found.error().Wrap("Error logging in with token: "));
    return "/";
  }
  if (!*found) {
    log::Error(Error("No Token found!"));
    return "/";
  }
  // A token that stands for its user names no one resource to download.
  return (*found)->Resource.empty() ? "/" : (*found)->Resource;
}

// "attachment; filename=" and the last element of `path` as a quoted string.
std::string attachment(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  std::string quoted;
  for (char ch : name) {
    if (ch == '"' || ch == '\\') quoted += '\\';
    quoted += ch;
  }
  return "attachment; filename=\"" + quoted + "\"";
}

// A file of a token URL: the file itself, with its modification time for conditional requests.
Status downloadFile(Call& c) {
  TW_TRY_ASSIGN(resource::File file, resource::NewFile(c.r.URL.Path));
  TW_TRY(tryRead(c.auth, file));
  TW_TRY_ASSIGN(auto content, http::OpenFileContent(file.Filepath()));
  http::ServeContent(c.w, c.r, file.Name(), file.FileInfo()->modified, *content);
  return Ok();
}

// Answers a token URL and gives true; gives false for any other request. The request is given the
// basic credentials of the user and token and is served as a GET of the token's resource: a file
// directly, anything else by the handler of its route, which authenticates it as the token.
bool serveTokenURL(http::ResponseWriter& w, http::Request& r) {
  const http::Values query = r.URL.Query();
  const std::string name(query.Get("user"));
  const std::string secret(query.Get("token"));
  if (name.empty() || secret.empty()) return false;

  r.Header.Set("Authorization", "Basic " + Base64Encode(name + ":" + secret));
  const std::string target = tokenResource(name, secret);
  // A token's resource is a URL path as resource paths take it (unescaped), so it is escaped whole:
  // nothing in it becomes a query, and the rewritten request is never a token URL again.
  Result<http::URL> url = http::ParseRequestTarget(http::PathEscape(target));
  if (!url || !target.starts_with('/')) {
    log::Error(url ? Error("Error parsing token resource url: not a path: " + target)
                   : url.error().Wrap("Error parsing token resource url: "));
    url = http::ParseRequestTarget("/");
  }
  r.URL = std::move(*url);
  r.Target = r.URL.String();
  w.Header().Set("Content-disposition", attachment(r.URL.Path));

  Result<resource::File> file = resource::NewFile(r.URL.Path);
  if (file && resource::IsFilePath(r.URL.Path) && file->Exists() && !file->IsDir()) {
    static const HandlerFn download = api(downloadFile);
    download(w, r);
  } else {
    rootHandler->ServeHTTP(w, r);
  }
  return true;
}

Status tokenList(Call& c) {
  const std::optional<permission::Requester> caller = c.auth.Requester();
  if (!caller) return four04Fail(c.r.URL.String());
  tokenInput in;
  TW_TRY(parseJSON(c.r, in));
  if (in.ID.empty()) {
    TW_TRY_ASSIGN(std::vector<token::Token> tokens, token::All(*caller));
    respondJsend(c.w, {"success", ToJsonValue(tokens)});
    return Ok();
  }
  TW_TRY_ASSIGN(token::Token t, token::Get(*caller, in.ID));
  respondJsend(c.w, {"success", ToJsonValue(t)});
  return Ok();
}

}  // namespace

void tokenGet(http::ResponseWriter& w, http::Request& r) {
  if (serveTokenURL(w, r)) return;
  static const HandlerFn list = api(tokenList);
  list(w, r);
}

Status tokenPost(Call& c) {
  if (c.auth.Type != "basic") {
    if (setting::Bool("RequirePasswordToGenerateToken"))
      return Fail("Security Tokens cannot be generated from a Session or another Token.");
    if (c.auth.Type != "session") return Fail("Security Tokens cannot be generated from another Token.");
  }
  TW_TRY(mayWrite(c, permission::TokenAPI(c.auth.UserName),
                  Fail("You do not have permissions to generate a new token.")));
  tokenInput in;
  TW_TRY(parseJSON(c.r, in));
  if (in.Name.empty()) return Fail("You must specify a name for the new token.", ToJsonValue(in));
  TW_TRY_ASSIGN(token::Token issued, token::New(makeToken(in), c.auth.Requester()));
  c.w.WriteHeader(201);
  respondJsend(c.w, {"success", ToJsonValue(issued)});
  return Ok();
}

Status tokenDelete(Call& c) {
  const std::optional<permission::Requester> caller = c.auth.Requester();
  if (!caller) return four04Fail(c.r.URL.String());
  TW_TRY(mayWrite(c, permission::TokenAPI(c.auth.UserName),
                  Fail("You do not have permissions to delete a token")));
  tokenInput in;
  TW_TRY(parseJSON(c.r, in));
  if (in.ID.empty()) return Fail("You must specify a token to delete.", ToJsonValue(in));
  TW_TRY(token::Delete(*caller, in.ID));
  respondJsend(c.w, {"success"});
  return Ok();
}

}  // namespace tarnwick::server
