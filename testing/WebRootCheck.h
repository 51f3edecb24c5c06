// Checks for the shipped web root and the pages built from it: the messages
// file format, the "<i18n>" markers of a page and the nesting of its elements.
// Plain functions on text; used by the web tests.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kelvane::testing {

/// The entries of a messages file ("key = text" lines, "#" comments, a
/// backslash before the line end continues the text). A malformed line or a
/// repeated key sets *error (empty when the file is fine).
std::map<std::string, std::string> parseMessages(const std::string& text, std::string* error);

/// The keys between "<i18n>" and "</i18n>" in order; an unclosed or nested
/// marker sets *error.
std::vector<std::string> i18nKeys(const std::string& text, std::string* error);

/// The text with each marked key replaced by its entry (or the bare key).
std::string translated(const std::string& text, const std::map<std::string, std::string>& entries);

/// Empty when every element is closed in order (void elements excepted,
/// comments, script and style bodies skipped); else the first fault.
std::string nestingError(const std::string& html);

/// The directory of the web root we ship (in the source tree).
std::string webRootDir();
/// Copies every file of the shipped web root into dir (a configuration
/// directory); throws std::runtime_error when one cannot be written.
void installWebRoot(const std::string& dir);

/// The page with its parts in place, as the page server puts them.
std::string assemble(const std::string& page, const std::string& head, const std::string& header,
                     const std::string& footer);

}  // namespace kelvane::testing
