// Every HTTP handler of the route table, named by resource and method. Each takes the writer and
// the request, runs on a network thread of the HTTP server (which may block only on CPU or disk:
// see http/server.h), and answers the request completely (errors included); an API handler in the
// shape of server/call.h takes its `Call` and returns its error instead.
// Handlers whose API is not built yet answer with the not-found reply.
#pragma once

#include "http/request.h"
#include "http/response.h"
#include "resource/resource.h"
#include "server/call.h"

#include <string_view>

namespace tarnwick::server {

#define TW_HANDLER(name) void name(http::ResponseWriter& w, http::Request& r)

// The root page and first run.
TW_HANDLER(rootGet);
TW_HANDLER(rootPost);
// Authentication of the caller.
Status authGet(Call& c);
// Files, datastores, properties, docs.
Status fileGet(Call& c);
Status filePost(Call& c);
Status filePut(Call& c);
Status fileDelete(Call& c);
Status datastoreGet(Call& c);
Status datastorePost(Call& c);
Status datastorePut(Call& c);
Status datastoreDelete(Call& c);
Status propertiesGet(Call& c);
Status propertiesPut(Call& c);
TW_HANDLER(docsGet);
// Sessions, users, tokens.
Status sessionGet(Call& c);
Status sessionPost(Call& c);
Status sessionDelete(Call& c);
Status userGet(Call& c);
Status userPost(Call& c);
Status userPut(Call& c);
Status userDelete(Call& c);
// Token URLs (a GET with the query values "user" and "token") first, then the caller's tokens.
TW_HANDLER(tokenGet);
Status tokenPost(Call& c);
Status tokenDelete(Call& c);
// Applications.
Status appGet(Call& c);
Status appPost(Call& c);
Status appPut(Call& c);
Status appDelete(Call& c);
Status appAvailableGet(Call& c);
Status appAvailablePost(Call& c);
// The start page of the application of the path's first segment; anything else under it is not found.
TW_HANDLER(appRootGet);
// Serves the start page of the installed application `id` (its "root") to the caller, as a GET of that
// page would; not installed, or not readable by the caller: not found; no "root": an error.
Status serveApp(Call& c, std::string_view id);
// Settings, log, backups.
Status settingsGet(Call& c);
Status settingsPut(Call& c);
Status settingsDelete(Call& c);
Status logGet(Call& c);
Status backupGet(Call& c);
Status backupPost(Call& c);
// Resumable uploads (tus 1.0.0): OPTIONS answers without authentication; `uploadCall` takes POST,
// HEAD, PATCH and DELETE.
TW_HANDLER(uploadOptions);
Status uploadCall(Call& c);

#undef TW_HANDLER

// Serving shared by files, docs and the root page: a file, or a folder's first readable index file
// (else a redirect to its properties; not found for a docs folder); unreadable is not found.
Status serveResource(Call& c, resource::File& file);
// The content of one file with its cache validator: its checksum as a bare ETag up to MaxFileMemory
// bytes (unless ModifiedDateForHTTPCaching), else its modification date. Markdown as an HTML page.
Status serveFile(Call& c, resource::File& file);
// True when the last element without its extension is "index" in any letter case.
bool isIndex(std::string_view name);

}  // namespace tarnwick::server
