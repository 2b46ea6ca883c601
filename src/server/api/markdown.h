// Markdown documents served as HTML pages, rendered through cmark and kept per file version.
#pragma once

#include "base/error.h"
#include "resource/resource.h"

#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::server {

// True when the name's extension (from its last ".") is ".md" or ".markdown", letter case included.
bool isMarkDown(std::string_view name);

struct MarkdownPage {
  std::string html;
  std::string etag;  // the MD5 of `html`, 32 lowercase hex digits
};

// The HTML page of the Markdown document open as `fd`, which `file` names: titled by the file's name
// without its extension (the folder's name for an index document) and linking the style sheet at
// `cssURL`. Pages are kept per file version, URL and style sheet, so a repeated call renders nothing.
// Errors: reading the file.
Result<std::shared_ptr<const MarkdownPage>> markdownPage(int fd, const resource::File& file,
                                                         const std::string& cssURL);

}  // namespace tarnwick::server
