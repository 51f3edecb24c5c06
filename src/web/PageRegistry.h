// PageRegistry: the producers of the page server's built parts: the status
// page's sections, its configuration-error fragment and the About page.
// Filled at start-up by the status services, read by every page request
// (mutex_ guards the members; a producer runs on the page's thread, outside
// the lock). One per page server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/Mutex.h"
#include "web/HTTPResponse.h"
#include "web/Templates.h"

namespace kelvane {

class HTTPRequest;

class PageRegistry {
 public:
  /// Builds the HTML fragment for a marker of a page.
  using Producer = std::function<std::string(const HTTPRequest& request)>;
  /// A marker (worked out once for the search) and its producer.
  using Sections = std::vector<std::pair<Templates::Pattern, Producer>>;

  PageRegistry() = default;
  PageRegistry(const PageRegistry&) = delete;
  PageRegistry& operator=(const PageRegistry&) = delete;

  /// The fragment that replaces marker on "/status.html"; a second producer
  /// for a marker replaces the first.
  void registerSection(const std::string& marker, Producer producer);
  /// The configuration-error fragment: when it is not empty it replaces
  /// "<!-- status -->" and no section is filled.
  void registerConfigurationError(Producer producer);
  /// The whole text of "/about.html".
  void registerAboutPage(Producer producer);
  /// A whole document built from memory for path (a URI without its query),
  /// never read from a file of the root.
  using Document = std::function<HTTPResponse(const HTTPRequest& request)>;
  void registerDocument(const std::string& path, Document document);

  /// What a page request reads: never changed once handed out.
  std::shared_ptr<const Sections> sections() const;
  Producer configurationError() const;
  Producer aboutPage() const;
  /// The document for the URI's path (its query ignored); empty when none.
  Document document(const std::string& uri) const;

 private:
  mutable Mutex mutex_;
  // Replaced, never changed, once published: a page takes it by one copy
  // of the pointer.
  std::shared_ptr<const Sections> sections_ GUARDED_BY(mutex_) = std::make_shared<const Sections>();
  Producer configurationError_ GUARDED_BY(mutex_);
  Producer aboutPage_ GUARDED_BY(mutex_);
  std::map<std::string, Document> documents_ GUARDED_BY(mutex_);
};

}  // namespace kelvane
