// Every HTTP handler of the route table, named by resource and method. Each takes the writer and
// the request, runs on a network thread of the HTTP server (which may block only on CPU or disk:
// see http/server.h), and answers the request completely (errors included); an API handler in the
// shape of server/call.h takes its `Call` and returns its error instead.
// Handlers whose API is not built yet answer with the not-found reply.
#pragma once

#include "http/request.h"
#include "http/response.h"
#include "server/call.h"

namespace tarnwick::server {

#define TW_HANDLER(name) void name(http::ResponseWriter& w, http::Request& r)

// The root page and first run.
TW_HANDLER(rootGet);
TW_HANDLER(rootPost);
// Authentication of the caller.
Status authGet(Call& c);
// Files, datastores, properties, docs.
TW_HANDLER(fileGet);
TW_HANDLER(filePost);
TW_HANDLER(filePut);
TW_HANDLER(fileDelete);
Status datastoreGet(Call& c);
Status datastorePost(Call& c);
Status datastorePut(Call& c);
Status datastoreDelete(Call& c);
TW_HANDLER(propertiesGet);
TW_HANDLER(propertiesPut);
TW_HANDLER(docsGet);
// Sessions, users, tokens.
TW_HANDLER(sessionGet);
TW_HANDLER(sessionPost);
TW_HANDLER(sessionDelete);
TW_HANDLER(userGet);
TW_HANDLER(userPost);
TW_HANDLER(userPut);
TW_HANDLER(userDelete);
TW_HANDLER(tokenGet);
TW_HANDLER(tokenPost);
TW_HANDLER(tokenDelete);
// Applications.
TW_HANDLER(appGet);
TW_HANDLER(appPost);
TW_HANDLER(appPut);
TW_HANDLER(appDelete);
TW_HANDLER(appAvailableGet);
TW_HANDLER(appAvailablePost);
TW_HANDLER(appRootGet);
// Settings, log, backups.
TW_HANDLER(settingsGet);
TW_HANDLER(settingsPut);
TW_HANDLER(settingsDelete);
TW_HANDLER(logGet);
Status backupGet(Call& c);
Status backupPost(Call& c);

#undef TW_HANDLER

}  // namespace tarnwick::server
