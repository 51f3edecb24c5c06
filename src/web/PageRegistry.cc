#include "web/PageRegistry.h"

namespace kelvane {

void PageRegistry::registerSection(const std::string& marker, Producer producer) {
  MutexLock lock(mutex_);
  auto sections = std::make_shared<Sections>(*sections_);
  bool known = false;
  for (auto& entry : *sections) {
    if (entry.first.text() == marker) {
      entry.second = std::move(producer);
      known = true;
      break;
    }
  }
  if (!known) sections->emplace_back(marker, std::move(producer));
  sections_ = std::move(sections);
}

void PageRegistry::registerConfigurationError(Producer producer) {
  MutexLock lock(mutex_);
  configurationError_ = std::move(producer);
}

void PageRegistry::registerAboutPage(Producer producer) {
  MutexLock lock(mutex_);
  aboutPage_ = std::move(producer);
}

std::shared_ptr<const PageRegistry::Sections> PageRegistry::sections() const {
  MutexLock lock(mutex_);
  return sections_;
}

PageRegistry::Producer PageRegistry::configurationError() const {
  MutexLock lock(mutex_);
  return configurationError_;
}

void PageRegistry::registerDocument(const std::string& path, Document document) {
  MutexLock lock(mutex_);
  documents_[path] = std::move(document);
}

PageRegistry::Document PageRegistry::document(const std::string& uri) const {
  MutexLock lock(mutex_);
  auto it = documents_.find(uri.substr(0, uri.find('?')));
  return it == documents_.end() ? Document() : it->second;
}

PageRegistry::Producer PageRegistry::aboutPage() const {
  MutexLock lock(mutex_);
  return aboutPage_;
}

}  // namespace kelvane
