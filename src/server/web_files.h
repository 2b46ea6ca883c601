// The shipped web files of the core application, carried inside the program (the build turns
// web/core/ into byte arrays). Immutable; safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace tarnwick::server {

struct EmbeddedFile {
  std::string_view path;  // relative to web/core/, with "/" ("css/markdown.css")
  std::string_view content;
};

// Every file of web/core/, in path order.
std::span<const EmbeddedFile> CoreWebFiles();

// One file, "home.zip": the home application's archive, packed from web/home/ by the build.
std::span<const EmbeddedFile> HomeAppArchive();

}  // namespace tarnwick::server
