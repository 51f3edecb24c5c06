// PageRegistry: the producers of the page server's built parts: the status
// page's sections, its configuration-error fragment, the About page and the
// documents built from memory. Filled at start-up by the status services,
// read by every page request (mutex_ guards the members; a producer runs on
// the page's thread, outside the lock). One per page server.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/Mutex.h"
#include "web/HTTPResponse.h"

namespace kelvane {

class HTTPRequest;

class PageRegistry {
 public:
  /// Builds a part of a page.
  using Producer = std::function<std::string(const HTTPRequest& request)>;
  /// The status page's markers, each with the fragment that replaces it.
  using SectionTexts = std::vector<std::pair<std::string, std::string>>;
  /// Builds every section of one status page at once, from one look at the
  /// state, so that the sections agree with each other.
  using SectionsProducer = std::function<SectionTexts(const HTTPRequest& request)>;

  PageRegistry() = default;
  PageRegistry(const PageRegistry&) = delete;
  PageRegistry& operator=(const PageRegistry&) = delete;

  /// The sections of "/status.html", asked for once per page while the page
  /// holds its share of the configuration's reload lock, and only when
  /// there is no configuration error. A second producer replaces the first.
  void registerStatusSections(SectionsProducer producer);
  /// The configuration-error fragment: when it is not empty it replaces
  /// "<!-- status -->" and no section is filled.
  void registerConfigurationError(Producer producer);
  /// The whole text of "/about.html".
  void registerAboutPage(Producer producer);
  /// A whole document built from memory for path (a URI without its query),
  /// never read from a file of the root.
  using Document = std::function<HTTPResponse(const HTTPRequest& request)>;
  void registerDocument(const std::string& path, Document document);

  SectionsProducer statusSections() const;
  Producer configurationError() const;
  Producer aboutPage() const;
  /// The document for the URI's path (its query ignored); empty when none.
  Document document(const std::string& uri) const;

 private:
  mutable Mutex mutex_;
  SectionsProducer statusSections_ GUARDED_BY(mutex_);
  Producer configurationError_ GUARDED_BY(mutex_);
  Producer aboutPage_ GUARDED_BY(mutex_);
  std::map<std::string, Document> documents_ GUARDED_BY(mutex_);
};

}  // namespace kelvane
